# The headless mode: option parsing, help and version texts, and the install run. No GTK here.
pkg_check_modules(SETUP_CLI_ICU REQUIRED IMPORTED_TARGET icu-uc)
add_library(tavrin_setup_cli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CLIError.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CLIRunner.cpp)
target_include_directories(tavrin_setup_cli PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_setup_cli
  PUBLIC tavrin_setup_model tavrin::platform
  PRIVATE tavrin_build_config PkgConfig::SETUP_CLI_ICU)
add_library(tavrin::setup_cli ALIAS tavrin_setup_cli)
