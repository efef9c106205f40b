add_executable(bench_log_writer ${CMAKE_CURRENT_LIST_DIR}/LogWriterBench.cpp)
target_link_libraries(bench_log_writer PRIVATE tavrin_logging benchmark::benchmark)
