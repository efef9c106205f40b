# The remember-device guard's added latency per attempt beside the public-IP lookup's own time, on loopback
# stand-ins for the lookup services.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(bench_remember_device ${CMAKE_CURRENT_LIST_DIR}/remember_device_bench.cpp)
target_include_directories(bench_remember_device PRIVATE ${PROJECT_SOURCE_DIR}/tests/TavrinMFA/RememberDevice)
target_link_libraries(bench_remember_device PRIVATE tavrin_remember_device tavrin_test_support PkgConfig::CPPHTTPLIB
  benchmark::benchmark)
