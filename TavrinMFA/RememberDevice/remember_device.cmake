# Public-IP lookup and the remember-device guard. No GTK or WebKit: the prompt's wipe arrives as a function.
pkg_check_modules(PCRE2_8 REQUIRED IMPORTED_TARGET libpcre2-8)
add_library(tavrin_remember_device STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TavrinRememberDeviceIPPolicy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinPublicIPLookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinMFARememberDeviceIPGuard.cpp)
target_include_directories(tavrin_remember_device PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_remember_device
  PUBLIC tavrin::platform tavrin::http tavrin::dispatch tavrin_logger tavrin_configuration
  PRIVATE tavrin_build_config PkgConfig::PCRE2_8)
