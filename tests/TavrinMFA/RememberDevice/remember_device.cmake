# Public-IP lookup (parsers, race on the manual dispatch backend, HTTP against loopback stand-ins) and the
# remember-device guard in a temporary system root.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(public_ip_lookup_tests
  ${CMAKE_CURRENT_LIST_DIR}/PublicIPParseTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PublicIPRaceTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PublicIPHttpTest.cpp)
target_include_directories(public_ip_lookup_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(public_ip_lookup_tests PRIVATE tavrin_remember_device tavrin_test_support PkgConfig::CPPHTTPLIB
  tavrin_vendor_standin GTest::gtest_main)
gtest_discover_tests(public_ip_lookup_tests)

add_executable(remember_device_guard_tests ${CMAKE_CURRENT_LIST_DIR}/RememberDeviceGuardTest.cpp)
target_include_directories(remember_device_guard_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(remember_device_guard_tests PRIVATE tavrin_remember_device tavrin_test_support
  PkgConfig::CPPHTTPLIB GTest::gtest_main)
gtest_discover_tests(remember_device_guard_tests)
