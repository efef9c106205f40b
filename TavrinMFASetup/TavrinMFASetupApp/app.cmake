# The setup application: the program and its bundle TavrinMFASetup.app/Contents/{Info.plist,
# MacOS/TavrinMFASetup, PlugIns/TavrinMFASetupWindow.so, Resources/}. The window code (gtkmm) lives in the
# module; the program links none of it.

# The quit decision, without GTK, so it tests headless.
if(TARGET tavrin_setup_viewmodel)
  add_library(tavrin_setup_app_delegate STATIC ${CMAKE_CURRENT_LIST_DIR}/TavrinMFASetupAppDelegate.cpp)
  target_include_directories(tavrin_setup_app_delegate PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tavrin_setup_app_delegate PUBLIC tavrin_setup_viewmodel tavrin_setup_l10n)
endif()

if(TARGET tavrin_setup_app_delegate AND TARGET tavrin_setup_views AND TARGET tavrin_setup_cli)
  pkg_check_modules(TAVRIN_SETUP_APP_GTKMM REQUIRED IMPORTED_TARGET gtkmm-3.0)

  set(TAVRIN_SETUP_APP_DIR ${CMAKE_BINARY_DIR}/TavrinMFASetup.app)
  set(TAVRIN_SETUP_APP_CONTENTS ${TAVRIN_SETUP_APP_DIR}/Contents)

  # The window shell, a library of its own so it can be driven under Xvfb.
  add_library(tavrin_setup_app_shell STATIC ${CMAKE_CURRENT_LIST_DIR}/TavrinMFASetupApp.cpp)
  target_include_directories(tavrin_setup_app_shell PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tavrin_setup_app_shell PUBLIC
    tavrin_setup_app_delegate tavrin_setup_views PkgConfig::TAVRIN_SETUP_APP_GTKMM)

  # The window as a module inside the bundle, exporting one C entry point; the program opens it only in
  # window mode, so a command-line run maps no GUI library.
  set(_window_exports ${CMAKE_BINARY_DIR}/TavrinMFASetup/TavrinMFASetupWindow.exports)
  file(CONFIGURE OUTPUT ${_window_exports} CONTENT "{\n  global:\n    TavrinMFASetupRunWindow;\n  local:\n    *;\n};\n")
  add_library(TavrinMFASetupWindow MODULE ${CMAKE_CURRENT_LIST_DIR}/WindowModuleEntry.cpp)
  target_link_libraries(TavrinMFASetupWindow PRIVATE tavrin_setup_app_shell tavrin_build_config Threads::Threads)
  target_link_options(TavrinMFASetupWindow PRIVATE "LINKER:--version-script=${_window_exports}" "LINKER:-z,defs")
  set_target_properties(TavrinMFASetupWindow PROPERTIES
    PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${TAVRIN_SETUP_APP_CONTENTS}/PlugIns
    LINK_DEPENDS ${_window_exports})

  add_executable(TavrinMFASetup ${CMAKE_CURRENT_LIST_DIR}/Main.cpp ${CMAKE_CURRENT_LIST_DIR}/WindowModuleLoader.cpp)
  target_include_directories(TavrinMFASetup PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(TavrinMFASetup PRIVATE
    tavrin_setup_cli tavrin_setup_check tavrin_build_config Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(TavrinMFASetup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAVRIN_SETUP_APP_CONTENTS}/MacOS)
  # Building the program builds the whole bundle, so tests that start the window find the module.
  add_dependencies(TavrinMFASetup TavrinMFASetupWindow)

  configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${TAVRIN_SETUP_APP_CONTENTS}/Info.plist @ONLY)

  # Resources are copied afresh on every build so a removed source file does not linger in the bundle.
  add_custom_command(TARGET TavrinMFASetup POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${TAVRIN_SETUP_APP_CONTENTS}/Resources
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources
            ${TAVRIN_SETUP_APP_CONTENTS}/Resources
    COMMAND ${CMAKE_COMMAND} -E copy ${TAVRIN_SETUP_MANIFEST} ${TAVRIN_SETUP_APP_CONTENTS}/Resources/
    VERBATIM)
else()
  message(STATUS "Setup application: view model, views or command line missing, not built")
endif()
