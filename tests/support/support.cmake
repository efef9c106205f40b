add_library(tavrin_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/TempSystemRoot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostilePlists.cpp)
target_include_directories(tavrin_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_test_support PUBLIC tavrin::platform GTest::gtest)
