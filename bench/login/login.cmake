# Invoke-to-result time of whole logins through the stand-in host and the production bundle.
if(TARGET TavrinMFA_bundle AND TARGET tavrin-authhost AND TARGET tavrin_e2e_host_process)
  add_executable(bench_login ${CMAKE_CURRENT_LIST_DIR}/login_bench.cpp)
  target_link_libraries(bench_login PRIVATE tavrin_e2e_host_process tavrin_test_support tavrin_vendor_standin PkgConfig::BENCH_API_CURL
    benchmark::benchmark)
  get_target_property(_tavrin_bench_bundle_dir TavrinMFA_bundle TAVRIN_BUNDLE_DIR)
  target_compile_definitions(bench_login PRIVATE
    TAVRIN_AUTHHOST_PATH="$<TARGET_FILE:tavrin-authhost>"
    TAVRIN_PRODUCTION_BUNDLE_DIR="${_tavrin_bench_bundle_dir}")
  add_dependencies(bench_login tavrin-authhost TavrinMFA_bundle)
endif()

# Heap one WebKitGTK web view leaves behind per create/destroy cycle (the engine's, not the plug-in's).
pkg_check_modules(TAVRIN_BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
add_executable(bench_web_view_cycle ${CMAKE_CURRENT_LIST_DIR}/web_view_cycle_bench.cpp)
target_link_libraries(bench_web_view_cycle PRIVATE PkgConfig::TAVRIN_BENCH_WEBKIT ${CMAKE_DL_LIBS})
# Exported, so that the engine's call to gtk_text_view_new reaches this program's stand-in.
set_property(TARGET bench_web_view_cycle PROPERTY ENABLE_EXPORTS ON)
