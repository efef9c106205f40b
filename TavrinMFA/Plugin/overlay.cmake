# The overlay window, its panel and presenter: GTK 3 windows on X11 around the web prompt view.
pkg_check_modules(TAVRIN_OVERLAY_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 x11)

# The pure geometry alone: placement and reveal rules, testable without a display.
add_library(tavrin_overlay_geometry STATIC ${CMAKE_CURRENT_LIST_DIR}/OverlayGeometry.cpp)
target_include_directories(tavrin_overlay_geometry PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_library(tavrin_overlay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TavrinSecurityAgentOverlayPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinOverlayPresenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinOverlayWindowController.cpp)
target_include_directories(tavrin_overlay PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# tavrin_prompt is defined by a file included after this one; names resolve at generation time.
# tavrin_build_config is public: the controller's header depends on TAVRIN_DEV_BUILD.
target_link_libraries(tavrin_overlay
  PUBLIC tavrin_overlay_geometry tavrin::platform tavrin::dispatch tavrin_logging tavrin_prompt
         tavrin_build_config PkgConfig::TAVRIN_OVERLAY_GTK
  PRIVATE ${CMAKE_DL_LIBS})
