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
  add_executable(tavrin_setup_program_tests ${CMAKE_CURRENT_LIST_DIR}/SetupProgramTest.cpp)
  add_dependencies(tavrin_setup_program_tests TavrinMFASetup)
  target_link_libraries(tavrin_setup_program_tests PRIVATE
    tavrin_setup_cli tavrin_setup_model tavrin_test_support GTest::gtest_main Threads::Threads)
  target_compile_definitions(tavrin_setup_program_tests PRIVATE
    TAVRIN_SETUP_PROGRAM="$<TARGET_FILE:TavrinMFASetup>")
  gtest_discover_tests(tavrin_setup_program_tests)
endif()
