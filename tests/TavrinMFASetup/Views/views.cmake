# The setup screens: layout rules without a display, widgets and the root view under Xvfb
# (xvfb-run -a -s "-screen 0 1440x900x24"), and the screenshot program (not a test).
if(TARGET tavrin_setup_views)
  add_executable(tavrin_setup_views_rules_tests ${CMAKE_CURRENT_LIST_DIR}/ScreenRulesTest.cpp)
  target_link_libraries(tavrin_setup_views_rules_tests PRIVATE tavrin_setup_views GTest::gtest_main)
  gtest_discover_tests(tavrin_setup_views_rules_tests)

  set(_views_tests ${CMAKE_CURRENT_LIST_DIR}/ScreensTest.cpp)
  if(TARGET tavrin_setup_viewmodel)
    list(APPEND _views_tests ${CMAKE_CURRENT_LIST_DIR}/RootViewTest.cpp)
  endif()
  add_executable(tavrin_setup_views_tests ${_views_tests})
  target_include_directories(tavrin_setup_views_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${PROJECT_SOURCE_DIR}/tests/TavrinMFASetup/ViewModel)
  target_link_libraries(tavrin_setup_views_tests PRIVATE tavrin_setup_views tavrin_test_support GTest::gtest_main
    Threads::Threads Xtst X11)
  target_compile_definitions(tavrin_setup_views_tests PRIVATE
    TAVRIN_SETUP_RESOURCES_SOURCE_DIR="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources")
  # Keyboard focus is one per X display.
  gtest_discover_tests(tavrin_setup_views_tests DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60 RESOURCE_LOCK tavrin_x_display_focus)
endif()

if(TARGET tavrin_setup_views)
  add_executable(setup-screenshot ${CMAKE_CURRENT_LIST_DIR}/SetupScreenshot.cpp)
  target_link_libraries(setup-screenshot PRIVATE tavrin_setup_views)
  target_compile_definitions(setup-screenshot PRIVATE
    TAVRIN_SETUP_RESOURCES_SOURCE_DIR="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources")
endif()
