# Whole logins through the stand-in host and the production bundle, against the vendor stand-in.
pkg_check_modules(TAVRIN_E2E_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json REQUIRED)

# The stand-in host as a child process; also used by the host tests and the login benchmark.
add_library(tavrin_e2e_host_process STATIC ${CMAKE_CURRENT_LIST_DIR}/HostProcess.cpp)
target_include_directories(tavrin_e2e_host_process PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_executable(tavrin_e2e_standin_tests ${CMAKE_CURRENT_LIST_DIR}/StandInFlowTest.cpp)
target_link_libraries(tavrin_e2e_standin_tests PRIVATE tavrin_vendor_standin PkgConfig::TAVRIN_E2E_HTTPLIB
  nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(tavrin_e2e_standin_tests)

if(TARGET TavrinMFA_bundle AND TARGET tavrin-authhost)
  add_executable(tavrin_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/EndToEndTest.cpp)
  target_link_libraries(tavrin_e2e_tests PRIVATE tavrin_e2e_host_process tavrin_test_support tavrin_vendor_standin
    PkgConfig::TAVRIN_E2E_HTTPLIB GTest::gtest_main)
  get_target_property(_tavrin_e2e_bundle_dir TavrinMFA_bundle TAVRIN_BUNDLE_DIR)
  target_compile_definitions(tavrin_e2e_tests PRIVATE
    TAVRIN_AUTHHOST_PATH="$<TARGET_FILE:tavrin-authhost>"
    TAVRIN_PRODUCTION_BUNDLE_DIR="${_tavrin_e2e_bundle_dir}")
  add_dependencies(tavrin_e2e_tests tavrin-authhost TavrinMFA_bundle)
  # Each scenario shows a full-screen overlay that wants the keyboard focus.
  gtest_discover_tests(tavrin_e2e_tests PROPERTIES TIMEOUT 300 RESOURCE_LOCK tavrin_x_display_focus)
endif()
