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

# The bundled manifest carries the build's release channel: a development build names "dev", so the setup
# application defaults to the staging service like the plug-in it installs. The source file stays the
# release form that tests read.
set(TAVRIN_SETUP_MANIFEST_SOURCE ${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources/EmbeddedPluginManifest.json)
set(TAVRIN_SETUP_MANIFEST ${CMAKE_BINARY_DIR}/TavrinMFASetup/EmbeddedPluginManifest.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAVRIN_SETUP_MANIFEST_SOURCE})
file(READ ${TAVRIN_SETUP_MANIFEST_SOURCE} tavrin_setup_manifest_json)
string(STRIP "${tavrin_setup_manifest_json}" tavrin_setup_manifest_json)
if(TAVRIN_DEV_BUILD)
  string(JSON tavrin_setup_manifest_json SET "${tavrin_setup_manifest_json}" releaseChannel "\"dev\"")
endif()
file(CONFIGURE OUTPUT ${TAVRIN_SETUP_MANIFEST} CONTENT "${tavrin_setup_manifest_json}\n" @ONLY)
