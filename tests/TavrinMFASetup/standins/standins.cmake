# Stand-ins for the system tools the setup application runs, and a helper that installs them into a
# temporary system root.
foreach(_tool installer security plutil pkexec)
  add_executable(tavrin_standin_${_tool} ${CMAKE_CURRENT_LIST_DIR}/${_tool}.cpp)
  target_link_libraries(tavrin_standin_${_tool} PRIVATE tavrin::platform)
endforeach()

add_library(tavrin_setup_standins STATIC ${CMAKE_CURRENT_LIST_DIR}/SetupStandins.cpp)
target_include_directories(tavrin_setup_standins PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_setup_standins PUBLIC tavrin_test_support)
target_compile_definitions(tavrin_setup_standins PRIVATE
  TAVRIN_STANDIN_INSTALLER="$<TARGET_FILE:tavrin_standin_installer>"
  TAVRIN_STANDIN_SECURITY="$<TARGET_FILE:tavrin_standin_security>"
  TAVRIN_STANDIN_PLUTIL="$<TARGET_FILE:tavrin_standin_plutil>"
  TAVRIN_STANDIN_PKEXEC="$<TARGET_FILE:tavrin_standin_pkexec>")
add_dependencies(tavrin_setup_standins
  tavrin_standin_installer tavrin_standin_security tavrin_standin_plutil tavrin_standin_pkexec)
