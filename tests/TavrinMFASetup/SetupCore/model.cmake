add_executable(tavrin_setup_model_tests
  ${CMAKE_CURRENT_LIST_DIR}/model_manifest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_types_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_preferences_test.cpp)
target_link_libraries(tavrin_setup_model_tests PRIVATE tavrin_setup_model tavrin_test_support tavrin_build_config
  GTest::gtest_main)
target_compile_definitions(tavrin_setup_model_tests PRIVATE
  TAVRIN_SETUP_RESOURCES_SOURCE_DIR="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources"
  TAVRIN_SETUP_BUNDLED_MANIFEST_DIR="${CMAKE_BINARY_DIR}/TavrinMFASetup")
gtest_discover_tests(tavrin_setup_model_tests)
