# The authentication coordinator against the vendor stand-in, the prompt pages, the real callback listener
# and (under xvfb-run -a -s "-screen 0 1440x900x24") the real overlay.
pkg_check_modules(TAVRIN_COORDINATOR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(tavrin_coordinator_tests ${CMAKE_CURRENT_LIST_DIR}/CoordinatorTest.cpp)
target_include_directories(tavrin_coordinator_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_coordinator_tests PRIVATE tavrin_authentication_coordinator tavrin_vendor_standin
  tavrin_prompt_pages tavrin_test_support PkgConfig::TAVRIN_COORDINATOR_HTTPLIB GTest::gtest_main)
gtest_discover_tests(tavrin_coordinator_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
