# Stand-in prompt pages and loopback callback listener shared by the prompt, overlay and end-to-end tests.
pkg_check_modules(TAVRIN_PROMPT_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(tavrin_prompt_pages STATIC ${CMAKE_CURRENT_LIST_DIR}/PromptPages.cpp)
target_include_directories(tavrin_prompt_pages PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_prompt_pages PUBLIC Threads::Threads PRIVATE PkgConfig::TAVRIN_PROMPT_HTTPLIB)
