# Localization: key table, shipped catalogs, loading, language choice, lookup, and the facade.
add_executable(tavrin_setup_l10n_tests
  ${CMAKE_CURRENT_LIST_DIR}/L10nKeyTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CatalogTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocalizerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/L10nFacadeTest.cpp)
target_compile_definitions(tavrin_setup_l10n_tests PRIVATE
  TAVRIN_SETUP_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources")
target_link_libraries(tavrin_setup_l10n_tests PRIVATE tavrin_setup_l10n tavrin_build_config GTest::gtest_main Threads::Threads)
gtest_discover_tests(tavrin_setup_l10n_tests)
