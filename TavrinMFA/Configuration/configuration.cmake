# Plug-in configuration and the preference resolvers.
add_library(tavrin_configuration STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TavrinPreferenceResolvers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinMFAConfiguration.cpp)
# The API client's configuration interface is header-only; its include folder is enough.
target_include_directories(tavrin_configuration PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../TavrinAPI)
target_link_libraries(tavrin_configuration PUBLIC tavrin::platform tavrin_policy tavrin_logger
  PRIVATE tavrin_build_config ${CMAKE_DL_LIBS})
