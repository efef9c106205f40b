add_executable(tavrin_configuration_tests
  ${CMAKE_CURRENT_LIST_DIR}/ResolversTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConfigurationTest.cpp)
target_link_libraries(tavrin_configuration_tests PRIVATE tavrin_configuration tavrin_test_support GTest::gtest_main)
gtest_discover_tests(tavrin_configuration_tests)
