# Loopback callback server: request handling and the real listener on 127.0.0.1.
add_executable(callback_server_tests ${CMAKE_CURRENT_LIST_DIR}/callback_server_test.cpp)
target_link_libraries(callback_server_tests PRIVATE tavrin_callback tavrin_test_support GTest::gtest_main)
gtest_discover_tests(callback_server_tests DISCOVERY_TIMEOUT 30)
