# Prompt bridge (pure, no display) and the real WebKitGTK view (run under xvfb-run).
add_executable(tavrin_prompt_pure_tests ${CMAKE_CURRENT_LIST_DIR}/PromptScriptsTest.cpp)
get_target_property(_prompt_scripts_dir tavrin_prompt TAVRIN_PROMPT_SCRIPTS_DIR)
target_compile_definitions(tavrin_prompt_pure_tests PRIVATE TAVRIN_PROMPT_SCRIPTS_DIR="${_prompt_scripts_dir}")
target_link_libraries(tavrin_prompt_pure_tests PRIVATE tavrin_prompt tavrin_logging GTest::gtest_main)
gtest_discover_tests(tavrin_prompt_pure_tests)

pkg_check_modules(TAVRIN_PROMPT_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst)
add_executable(tavrin_prompt_view_tests
  ${CMAKE_CURRENT_LIST_DIR}/PromptScriptsInPageTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebPromptViewTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PromptStorageTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebPromptFurnitureTest.cpp)
target_include_directories(tavrin_prompt_view_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_prompt_view_tests PRIVATE
  tavrin_prompt tavrin_logging tavrin_remember_device tavrin_prompt_pages tavrin_test_support
  PkgConfig::TAVRIN_PROMPT_TEST_X11
  GTest::gtest_main)
# Listing the tests needs no display; each test runs in its own process.
gtest_discover_tests(tavrin_prompt_view_tests PROPERTIES TIMEOUT 120 RESOURCE_LOCK tavrin_x_display_focus)
