# Unit tests of the command line's parsing and texts.
add_executable(tavrin_setup_cli_tests
  ${CMAKE_CURRENT_LIST_DIR}/CLIParseTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CLIRunTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CLITextTest.cpp)
target_link_libraries(tavrin_setup_cli_tests PRIVATE
  tavrin_setup_cli tavrin_test_support tavrin_build_config GTest::gtest_main Threads::Threads)
gtest_discover_tests(tavrin_setup_cli_tests)
