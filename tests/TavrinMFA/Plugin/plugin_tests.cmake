# Host boundary and mechanism session; the coordinator seam is a recording fake defined in the test support.
add_executable(tavrin_plugin_tests
  ${CMAKE_CURRENT_LIST_DIR}/PluginTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PluginEntryTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MechanismSessionTest.cpp)
target_include_directories(tavrin_plugin_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_plugin_tests PRIVATE tavrin_plugin_core tavrin_test_support GTest::gtest_main)
gtest_discover_tests(tavrin_plugin_tests)
