# Tests of the platform layer.
add_executable(platform_core_tests
  ${CMAKE_CURRENT_LIST_DIR}/StringsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlistTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PreferencesTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UrlTest.cpp)
target_link_libraries(platform_core_tests PRIVATE tavrin::platform tavrin_test_support GTest::gtest_main)
gtest_discover_tests(platform_core_tests)

pkg_check_modules(PLATFORM_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_executable(platform_dispatch_tests ${CMAKE_CURRENT_LIST_DIR}/DispatchTest.cpp)
target_link_libraries(platform_dispatch_tests PRIVATE tavrin::dispatch PkgConfig::PLATFORM_TEST_GLIB GTest::gtest_main)
gtest_discover_tests(platform_dispatch_tests)
