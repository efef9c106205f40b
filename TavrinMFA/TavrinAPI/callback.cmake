# Loopback callback server: receives the web prompt's redirect on 127.0.0.1.
add_library(tavrin_callback STATIC ${CMAKE_CURRENT_LIST_DIR}/TavrinMFACallbackServer.cpp)
target_include_directories(tavrin_callback PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_callback PUBLIC tavrin::platform tavrin_logger tavrin_configuration Threads::Threads)

# Fuzz target for the request handling (raw bytes to answer); needs a clang configure, see scripts/fuzz.sh.
if(TAVRIN_BUILD_FUZZERS)
  add_executable(fuzz_callback_request ${PROJECT_SOURCE_DIR}/fuzz/callback_request_fuzzer.cpp)
  target_link_libraries(fuzz_callback_request PRIVATE tavrin_callback)
  target_link_options(fuzz_callback_request PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_callback_request PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endif()
