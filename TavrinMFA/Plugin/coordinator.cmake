# The authentication coordinator of the production bundle, with its loading indicator. Defining
# tavrin_authentication_coordinator makes plugin.cmake assemble the TavrinMFA bundle around it.
add_library(tavrin_authentication_coordinator STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TavrinAuthenticationCoordinator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinLoadingIndicator.cpp)
target_include_directories(tavrin_authentication_coordinator PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_authentication_coordinator
  PUBLIC tavrin_plugin_core tavrin_configuration tavrin_policy tavrin_callback tavrin_api tavrin_remember_device
         tavrin_overlay tavrin_prompt tavrin::platform tavrin::dispatch tavrin_logging)
