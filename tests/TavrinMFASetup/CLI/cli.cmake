# Unit tests of the command line's parsing and texts, and (once the check and install services are in the
# tree) the bounded application check and black-box runs of a driver program against a temporary root.
add_executable(tavrin_setup_cli_tests
  ${CMAKE_CURRENT_LIST_DIR}/CLIParseTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CLIRunTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CLITextTest.cpp)
target_link_libraries(tavrin_setup_cli_tests PRIVATE
  tavrin_setup_cli tavrin_test_support tavrin_build_config GTest::gtest_main Threads::Threads)
gtest_discover_tests(tavrin_setup_cli_tests)

if(EXISTS ${PROJECT_SOURCE_DIR}/TavrinMFASetup/SetupCore/check.cmake
   AND EXISTS ${PROJECT_SOURCE_DIR}/TavrinMFASetup/SetupCore/install.cmake
   AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/../standins/standins.cmake)
  add_executable(tavrin_setup_cli_driver ${CMAKE_CURRENT_LIST_DIR}/CliDriver.cpp)
  target_link_libraries(tavrin_setup_cli_driver PRIVATE tavrin_setup_cli)

  add_executable(tavrin_setup_cli_run_tests
    ${CMAKE_CURRENT_LIST_DIR}/CLICheckTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CLIProgramTest.cpp)
  add_dependencies(tavrin_setup_cli_run_tests tavrin_setup_cli_driver)
  target_compile_definitions(tavrin_setup_cli_run_tests PRIVATE
    TAVRIN_SETUP_CLI_DRIVER="$<TARGET_FILE:tavrin_setup_cli_driver>"
    TAVRIN_SETUP_SOURCE_RESOURCES="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources")
  target_link_libraries(tavrin_setup_cli_run_tests PRIVATE
    tavrin_setup_cli tavrin_setup_standins tavrin_test_support tavrin_build_config GTest::gtest_main
    Threads::Threads)
  gtest_discover_tests(tavrin_setup_cli_run_tests)
endif()
