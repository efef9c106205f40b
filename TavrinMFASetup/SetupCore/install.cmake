# Setup install: bootstrap payload and writer, shell and administrator runners, preflight scan, privileged
# preferences reader, installer runners and service.
add_library(tavrin_setup_install STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AdministratorRunner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BootstrapPayload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BootstrapPayloadWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstallerRunner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstallerService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PreflightService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PrivilegedPreferencesReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShellRunner.cpp)
target_include_directories(tavrin_setup_install PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_setup_install
  PUBLIC tavrin_setup_model tavrin_setup_check tavrin_setup_l10n tavrin::platform tavrin::dispatch
  PRIVATE tavrin_build_config)
add_library(tavrin::setup_install ALIAS tavrin_setup_install)
