# The application delegate's quit decision (headless) and the built program's mode decision without a display.
if(TARGET tavrin_setup_app_delegate)
  add_executable(tavrin_setup_app_delegate_tests ${CMAKE_CURRENT_LIST_DIR}/AppDelegateTest.cpp)
  target_link_libraries(tavrin_setup_app_delegate_tests PRIVATE
    tavrin_setup_app_delegate tavrin_test_support GTest::gtest_main Threads::Threads)
  target_compile_definitions(tavrin_setup_app_delegate_tests PRIVATE
    TAVRIN_SETUP_RESOURCES_SOURCE_DIR="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources")
  gtest_discover_tests(tavrin_setup_app_delegate_tests)
endif()

if(TARGET TavrinMFASetup)
  # A window module that leaves a marker when loaded: the refusals are shown to run none of its code.
  add_library(tavrin_setup_marker_window_module MODULE ${CMAKE_CURRENT_LIST_DIR}/MarkerWindowModule.c)
  set_target_properties(tavrin_setup_marker_window_module PROPERTIES
    OUTPUT_NAME MarkerWindowModule PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-fixtures)

  add_executable(tavrin_setup_program_tests ${CMAKE_CURRENT_LIST_DIR}/SetupProgramTest.cpp)
  add_dependencies(tavrin_setup_program_tests TavrinMFASetup tavrin_setup_marker_window_module)
  target_link_libraries(tavrin_setup_program_tests PRIVATE
    tavrin_setup_cli tavrin_setup_model tavrin_test_support GTest::gtest_main Threads::Threads)
  target_compile_definitions(tavrin_setup_program_tests PRIVATE
    TAVRIN_SETUP_PROGRAM="$<TARGET_FILE:TavrinMFASetup>"
    TAVRIN_MARKER_WINDOW_MODULE="$<TARGET_FILE:tavrin_setup_marker_window_module>")
  gtest_discover_tests(tavrin_setup_program_tests)
endif()

# The window shell under Xvfb (xvfb-run -a -s "-screen 0 1440x900x24"); skipped without a display.
if(TARGET tavrin_setup_app_shell)
  add_executable(tavrin_setup_app_window_tests ${CMAKE_CURRENT_LIST_DIR}/AppWindowTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WindowInputTest.cpp)
  target_include_directories(tavrin_setup_app_window_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/TavrinMFASetup/ViewModel
    ${PROJECT_SOURCE_DIR}/tests/TavrinMFASetup/Views)
  target_link_libraries(tavrin_setup_app_window_tests PRIVATE
    tavrin_setup_app_shell tavrin_setup_standins tavrin_test_support GTest::gtest_main Threads::Threads Xtst X11)
  target_compile_definitions(tavrin_setup_app_window_tests PRIVATE
    TAVRIN_SETUP_RESOURCES_SOURCE_DIR="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources")
  gtest_discover_tests(tavrin_setup_app_window_tests DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60 RESOURCE_LOCK tavrin_x_display_focus)
endif()
