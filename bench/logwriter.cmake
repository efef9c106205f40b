# One log line through the writer beside its floor, interleaved, on the disk and on tmpfs.
add_executable(bench_log_writer ${CMAKE_CURRENT_LIST_DIR}/LogWriterBench.cpp)
target_link_libraries(bench_log_writer PRIVATE tavrin_logging tavrin_platform)
