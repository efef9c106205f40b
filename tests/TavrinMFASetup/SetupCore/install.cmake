# Bootstrap payload and writer, shell and administrator runners, preflight scan, privileged reader and
# installer service, against the stand-in system tools in a temporary system root.
add_executable(tavrin_setup_install_tests
  ${CMAKE_CURRENT_LIST_DIR}/install_payload_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_shell_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_preflight_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_service_test.cpp)
target_link_libraries(tavrin_setup_install_tests PRIVATE tavrin_setup_install tavrin_setup_standins tavrin_configuration
  tavrin_test_support tavrin_build_config GTest::gtest_main)
target_compile_definitions(tavrin_setup_install_tests PRIVATE
  TAVRIN_SETUP_INSTALL_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources")
gtest_discover_tests(tavrin_setup_install_tests)
