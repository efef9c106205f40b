# Setup application localization: keys, catalogs, lookup and the application-wide facade.
pkg_check_modules(TAVRIN_L10N_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
add_library(tavrin_setup_l10n STATIC
  ${CMAKE_CURRENT_LIST_DIR}/L10nKey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocalizedMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Localizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/L10n.cpp)
target_include_directories(tavrin_setup_l10n PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_setup_l10n PUBLIC tavrin::platform PkgConfig::TAVRIN_L10N_ICU PRIVATE tavrin_setup_model tavrin_build_config)
