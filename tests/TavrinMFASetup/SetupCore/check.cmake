# Credential validation, application check, setup log and diagnostics, and the shared HMAC helper.
add_executable(tavrin_setup_check_tests
  ${CMAKE_CURRENT_LIST_DIR}/check_hmac_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_validation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_application_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_setup_log_test.cpp)
target_link_libraries(tavrin_setup_check_tests PRIVATE tavrin_setup_check tavrin_vendor_standin tavrin_test_support
  tavrin_build_config GTest::gmock GTest::gtest_main)
target_compile_definitions(tavrin_setup_check_tests PRIVATE
  TAVRIN_SETUP_CHECK_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources")
gtest_discover_tests(tavrin_setup_check_tests)
