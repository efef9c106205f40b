# The headless mode: option parsing, help and version texts, and the install run. No GTK here.
pkg_check_modules(SETUP_CLI_ICU REQUIRED IMPORTED_TARGET icu-uc)
add_library(tavrin_setup_cli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CLIError.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CLIRunner.cpp)
target_include_directories(tavrin_setup_cli PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_setup_cli
  PUBLIC tavrin_setup_model tavrin::platform tavrin::dispatch
  PRIVATE tavrin_build_config PkgConfig::SETUP_CLI_ICU)
# The install run needs the check and install services (their files are included after this one).
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../SetupCore/check.cmake AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/../SetupCore/install.cmake)
  target_sources(tavrin_setup_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CLIRun.cpp)
  target_link_libraries(tavrin_setup_cli PUBLIC tavrin_setup_check tavrin_setup_install)
endif()
add_library(tavrin::setup_cli ALIAS tavrin_setup_cli)
