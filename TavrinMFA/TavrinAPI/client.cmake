# Signed vendor API client and its diagnostics.
find_package(OpenSSL REQUIRED)
add_library(tavrin_api STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TavrinMFAClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinMFAClientDiagnostics.cpp)
target_include_directories(tavrin_api PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_api
  PUBLIC tavrin::platform tavrin::http tavrin_logger tavrin_policy
  PRIVATE OpenSSL::Crypto)
