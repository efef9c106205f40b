# The setup view model with scripted services on the manual dispatch backend (no display).
if(TARGET tavrin_setup_viewmodel)
  add_executable(tavrin_setup_viewmodel_tests
    ${CMAKE_CURRENT_LIST_DIR}/ViewModelCredentialBytesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ViewModelNavigationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ViewModelStepsTest.cpp)
  target_include_directories(tavrin_setup_viewmodel_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tavrin_setup_viewmodel_tests PRIVATE
    tavrin_setup_viewmodel tavrin_test_support tavrin_build_config GTest::gtest_main Threads::Threads)
  target_compile_definitions(tavrin_setup_viewmodel_tests PRIVATE
    TAVRIN_SETUP_RESOURCES_SOURCE_DIR="${PROJECT_SOURCE_DIR}/TavrinMFASetup/Resources")
  gtest_discover_tests(tavrin_setup_viewmodel_tests)
endif()
