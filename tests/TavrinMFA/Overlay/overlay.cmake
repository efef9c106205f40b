# Overlay geometry (pure), panel and presenter, and the overlay window over real GTK and WebKitGTK.
# The display tests need an X server: run ctest under xvfb-run -a -s "-screen 0 1440x900x24".
add_executable(tavrin_overlay_geometry_tests ${CMAKE_CURRENT_LIST_DIR}/OverlayGeometryTest.cpp)
target_link_libraries(tavrin_overlay_geometry_tests PRIVATE tavrin_overlay_geometry GTest::gtest_main)
gtest_discover_tests(tavrin_overlay_geometry_tests)

add_executable(tavrin_overlay_tests
  ${CMAKE_CURRENT_LIST_DIR}/OverlayPresenterTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OverlayWindowTest.cpp)
target_include_directories(tavrin_overlay_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_overlay_tests PRIVATE tavrin_overlay tavrin_prompt_pages tavrin_test_support
  GTest::gtest_main)
# Discovery runs the executable, which needs no display just to list its tests. Keyboard focus is one per
# X display, so these tests never run beside another test that takes the same lock.
gtest_discover_tests(tavrin_overlay_tests DISCOVERY_TIMEOUT 30
  PROPERTIES TIMEOUT 120 RESOURCE_LOCK tavrin_x_display_focus)

# Screenshot of the revealed overlay (not a test): see the header comment of OverlayScreenshot.cpp.
add_executable(overlay-screenshot ${CMAKE_CURRENT_LIST_DIR}/OverlayScreenshot.cpp)
target_link_libraries(overlay-screenshot PRIVATE tavrin_overlay tavrin_prompt_pages)
