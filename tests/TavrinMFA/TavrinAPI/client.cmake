add_executable(api_client_tests
  ${CMAKE_CURRENT_LIST_DIR}/client_diagnostics_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp)
target_link_libraries(api_client_tests PRIVATE tavrin_api tavrin_vendor_standin tavrin_test_support GTest::gtest_main)
gtest_discover_tests(api_client_tests)
