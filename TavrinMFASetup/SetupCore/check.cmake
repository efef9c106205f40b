# Setup check: credential validation, the application check and the setup log and diagnostics.
pkg_check_modules(TAVRIN_SETUP_CHECK_ICU REQUIRED IMPORTED_TARGET icu-uc)
add_library(tavrin_setup_check STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ApplicationCheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CredentialValidator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SetupLog.cpp)
target_include_directories(tavrin_setup_check PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_setup_check
  PUBLIC tavrin_setup_model tavrin_setup_l10n tavrin::platform tavrin::http
  PRIVATE tavrin_build_config PkgConfig::TAVRIN_SETUP_CHECK_ICU)
add_library(tavrin::setup_check ALIAS tavrin_setup_check)
