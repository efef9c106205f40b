# The stand-in host run as a child process against the test bundle (scripted coordinator).
if(TARGET TavrinMFA_test_bundle AND TARGET tavrin-authhost)
  add_library(tavrin_authhost_noentry_bundle MODULE ${CMAKE_CURRENT_LIST_DIR}/NoEntryBundle.c)
  set_target_properties(tavrin_authhost_noentry_bundle PROPERTIES
    OUTPUT_NAME NoEntry PREFIX "" SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-fixtures/NoEntry.bundle/Contents/MacOS)

  add_executable(tavrin_authhost_tests ${CMAKE_CURRENT_LIST_DIR}/AuthHostTest.cpp)
  target_link_libraries(tavrin_authhost_tests PRIVATE tavrin_e2e_host_process tavrin_test_support tavrin_authhost_options
    GTest::gtest_main)
  get_target_property(_tavrin_test_bundle_dir TavrinMFA_test_bundle TAVRIN_BUNDLE_DIR)
  target_compile_definitions(tavrin_authhost_tests PRIVATE
    TAVRIN_AUTHHOST_PATH="$<TARGET_FILE:tavrin-authhost>"
    TAVRIN_TEST_BUNDLE_DIR="${_tavrin_test_bundle_dir}"
    TAVRIN_NOENTRY_BUNDLE_DIR="${CMAKE_BINARY_DIR}/test-fixtures/NoEntry.bundle")
  add_dependencies(tavrin_authhost_tests tavrin-authhost TavrinMFA_test_bundle tavrin_authhost_noentry_bundle)
  gtest_discover_tests(tavrin_authhost_tests)
endif()
