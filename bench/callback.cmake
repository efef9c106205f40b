# Requests per second of the callback server's 404 path against a bare accept/read/write/close loop.
add_executable(bench_callback_server ${CMAKE_CURRENT_LIST_DIR}/callback_server_bench.cpp)
target_link_libraries(bench_callback_server PRIVATE tavrin_callback benchmark::benchmark)
