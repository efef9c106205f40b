# The setup window's screens (gtkmm). The layout rules (ScreenRules) need no display; the root view that
# wires the screens to the view model is built once the view model library exists.
pkg_check_modules(TAVRIN_SETUP_VIEWS_GTKMM REQUIRED IMPORTED_TARGET gtkmm-3.0)

if(TARGET tavrin_setup_model AND TARGET tavrin_setup_l10n AND TARGET tavrin_setup_check)
  set(_views_sources
    ${CMAKE_CURRENT_LIST_DIR}/ScreenRules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SetupChrome.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SetupScreens.cpp)
  if(TARGET tavrin_setup_viewmodel)
    list(APPEND _views_sources ${CMAKE_CURRENT_LIST_DIR}/SetupRootView.cpp)
  endif()
  add_library(tavrin_setup_views STATIC ${_views_sources})
  target_include_directories(tavrin_setup_views PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tavrin_setup_views
    PUBLIC tavrin::platform tavrin::dispatch tavrin_setup_model tavrin_setup_l10n tavrin_setup_check PkgConfig::TAVRIN_SETUP_VIEWS_GTKMM)
  if(TARGET tavrin_setup_viewmodel)
    target_link_libraries(tavrin_setup_views PUBLIC tavrin_setup_viewmodel)
  endif()
  add_library(tavrin::setup_views ALIAS tavrin_setup_views)
else()
  message(STATUS "Setup views: model, localization or check library missing, not built")
endif()
