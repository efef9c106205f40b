# Signed init round trip against the loopback stand-in, beside a bare libcurl POST on a worker plus the
# level look-ups and log lines the writer floor's way; the floor also writes, signs and parses the JSON.
pkg_check_modules(BENCH_API_CURL REQUIRED IMPORTED_TARGET libcurl)
add_executable(bench_api_client ${CMAKE_CURRENT_LIST_DIR}/api_client_bench.cpp)
find_package(OpenSSL REQUIRED)
target_link_libraries(bench_api_client PRIVATE tavrin_api tavrin_vendor_standin PkgConfig::BENCH_API_CURL OpenSSL::Crypto)
