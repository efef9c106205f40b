# Setup model: installer contract, manifest, input and option types, preferences, preflight state, errors.
add_library(tavrin_setup_model STATIC
  ${CMAKE_CURRENT_LIST_DIR}/EmbeddedPluginManifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstallerContract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PreflightState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SetupBundle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SetupError.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SetupInput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SetupPreferences.cpp)
target_include_directories(tavrin_setup_model PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_setup_model PUBLIC tavrin::platform PRIVATE tavrin_build_config)
add_library(tavrin::setup_model ALIAS tavrin_setup_model)
