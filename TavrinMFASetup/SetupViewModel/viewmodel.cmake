# The window flow's view model (no GTK) and its default services.
# Built once the engine libraries it wraps are defined (they are included before this file).
if(TARGET tavrin_setup_model AND TARGET tavrin_setup_l10n AND TARGET tavrin_setup_check
        AND TARGET tavrin_setup_install)
  add_library(tavrin_setup_viewmodel STATIC
    ${CMAKE_CURRENT_LIST_DIR}/SetupViewModel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SetupViewModelMessages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DefaultSetupViewModelServices.cpp)
  target_include_directories(tavrin_setup_viewmodel PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tavrin_setup_viewmodel
    PUBLIC tavrin::platform tavrin::dispatch tavrin_setup_model tavrin_setup_l10n tavrin_setup_check tavrin_setup_install)
  add_library(tavrin::setup_viewmodel ALIAS tavrin_setup_viewmodel)
else()
  message(STATUS "Setup view model: engine libraries missing, not built")
endif()
