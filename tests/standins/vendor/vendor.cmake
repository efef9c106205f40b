# Test stand-in of the vendor service: a library for tests and benchmarks, and a program for demos.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(tavrin_vendor_standin STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VendorStandIn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RawHttpServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TestCertificateAuthority.cpp)
target_include_directories(tavrin_vendor_standin PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_vendor_standin PUBLIC Threads::Threads PRIVATE PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)

add_executable(tavrin-vendor-standin ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tavrin-vendor-standin PRIVATE tavrin_vendor_standin)
