# The callback server's 404 answers beside a bare accept/read/send/close loop writing the same log lines.
add_executable(bench_callback_server ${CMAKE_CURRENT_LIST_DIR}/callback_server_bench.cpp)
target_link_libraries(bench_callback_server PRIVATE tavrin_callback)
