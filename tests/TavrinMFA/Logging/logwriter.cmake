add_executable(tavrin_logwriter_tests
  ${CMAKE_CURRENT_LIST_DIR}/LogWriterSettingsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogWriterLineTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogWriterFileTest.cpp)
target_link_libraries(tavrin_logwriter_tests PRIVATE tavrin_logging tavrin_test_support GTest::gtest_main Threads::Threads)
gtest_discover_tests(tavrin_logwriter_tests)
