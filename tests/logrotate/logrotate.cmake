# Black-box tests of the built rotation tool; the plug-in's log writer joins in to show the two meet only
# through the file.
if(TARGET tavrinmfa-logrotate)
  pkg_check_modules(LOGROTATE_TEST_ACL REQUIRED IMPORTED_TARGET libacl)
  add_executable(tavrin_logrotate_tests
    ${CMAKE_CURRENT_LIST_DIR}/LogRotateFixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogRotateCliTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogRotateFileTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogRotateRotationTest.cpp)
  add_dependencies(tavrin_logrotate_tests tavrinmfa-logrotate)
  target_compile_definitions(tavrin_logrotate_tests PRIVATE
    TAVRIN_LOGROTATE_BINARY="$<TARGET_FILE:tavrinmfa-logrotate>")
  target_link_libraries(tavrin_logrotate_tests PRIVATE
    tavrin_logging tavrin_test_support PkgConfig::LOGROTATE_TEST_ACL GTest::gtest_main Threads::Threads)
  # Run options are written with designated initializers that leave the other fields at their defaults.
  target_compile_options(tavrin_logrotate_tests PRIVATE -Wno-missing-field-initializers)
  gtest_discover_tests(tavrin_logrotate_tests)
endif()
