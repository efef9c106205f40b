# Host boundary and mechanism session (no GUI dependency), the scripted coordinator of the test bundle, and
# the bundle assembly shared by the test and production bundles.
add_library(tavrin_plugin_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TavrinAuthorizationPlugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinAuthorizationCallbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinAuthorizationMechanismSession.cpp)
target_include_directories(tavrin_plugin_core PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(tavrin_plugin_core PUBLIC tavrin::platform tavrin::dispatch tavrin_logging)

# The scripted coordinator reads the test seams, which only builds with the system root have.
if(TAVRIN_SYSTEM_ROOT)
  add_library(tavrin_plugin_scripted STATIC ${CMAKE_CURRENT_LIST_DIR}/ScriptedCoordinator.cpp)
  target_link_libraries(tavrin_plugin_scripted PUBLIC tavrin_plugin_core)
endif()

set(TAVRIN_PLUGIN_INFO_PLIST_IN ${CMAKE_CURRENT_LIST_DIR}/Info.plist.in CACHE INTERNAL "")

# tavrin_add_plugin_bundle(<target> <directory holding TavrinMFA.bundle> <coordinator library>...)
# The coordinator library defines TavrinMakeAuthenticationCoordinator. The bundle exports only the host entry
# point and the TavrinMFA*/kTavrinMFA* C functions and constants.
function(tavrin_add_plugin_bundle target outdir)
  set(contents ${outdir}/TavrinMFA.bundle/Contents)
  set(stub ${CMAKE_BINARY_DIR}/plugin-bundle/${target}_stub.c)
  file(CONFIGURE OUTPUT ${stub} CONTENT "/* The bundle's code comes from its libraries. */\n")
  set(exports ${CMAKE_BINARY_DIR}/plugin-bundle/TavrinMFA.exports)
  file(CONFIGURE OUTPUT ${exports} CONTENT
    "{\n  global:\n    AuthorizationPluginCreate;\n    TavrinMFA*;\n    kTavrinMFA*;\n  local:\n    *;\n};\n")
  add_library(${target} MODULE ${stub})
  # Whole archives: nothing inside the bundle references the exported symbols, so the linker would drop them.
  # (Spelled out: CMake refuses a whole-archive item that also arrives as a plain transitive dependency.)
  set(libs tavrin_plugin_core tavrin_logging ${ARGN})
  set(whole "LINKER:--whole-archive")
  foreach(lib IN LISTS libs)
    list(APPEND whole "$<TARGET_FILE:${lib}>")
  endforeach()
  list(APPEND whole "LINKER:--no-whole-archive")
  target_link_libraries(${target} PRIVATE ${libs})
  target_link_options(${target} PRIVATE ${whole} "LINKER:--version-script=${exports}" "LINKER:-z,defs")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME TavrinMFA PREFIX "" SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${contents}/MacOS
    LINK_DEPENDS ${exports})
  if(TAVRIN_DEV_BUILD)
    set(TAVRIN_RELEASE_CHANNEL dev)
  else()
    set(TAVRIN_RELEASE_CHANNEL release)
  endif()
  configure_file(${TAVRIN_PLUGIN_INFO_PLIST_IN} ${contents}/Info.plist @ONLY)
  set_property(TARGET ${target} PROPERTY TAVRIN_BUNDLE_DIR ${outdir}/TavrinMFA.bundle)
endfunction()

# Both bundles' executables are named TavrinMFA, so no target is: Ninja also gives each target its output
# name as an alias, the first target defined keeping it. The production bundle is therefore defined first
# (once the real coordinator's library exists, whatever file defines it), and the test bundle after it.
function(_tavrin_add_plugin_bundles)
  if(TARGET tavrin_authentication_coordinator AND NOT TARGET TavrinMFA_bundle)
    tavrin_add_plugin_bundle(TavrinMFA_bundle ${CMAKE_BINARY_DIR} tavrin_authentication_coordinator)
  endif()
  # The test bundle drives the real entry point and session with the scripted coordinator; it needs the seams.
  if(TAVRIN_SYSTEM_ROOT AND NOT TARGET TavrinMFA_test_bundle)
    tavrin_add_plugin_bundle(TavrinMFA_test_bundle ${CMAKE_BINARY_DIR}/test-bundle tavrin_plugin_scripted)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}/TavrinMFA CALL _tavrin_add_plugin_bundles)
