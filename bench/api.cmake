# Signed init round trip against the loopback stand-in, beside a bare libcurl POST on a worker plus the
# same number of log lines written the floor's way.
pkg_check_modules(BENCH_API_CURL REQUIRED IMPORTED_TARGET libcurl)
add_executable(bench_api_client ${CMAKE_CURRENT_LIST_DIR}/api_client_bench.cpp)
target_link_libraries(bench_api_client PRIVATE tavrin_api tavrin_vendor_standin PkgConfig::BENCH_API_CURL)
