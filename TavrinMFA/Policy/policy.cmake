# Policy decision and reachability rule.
add_library(tavrin_policy STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TavrinMFAPolicyDecider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavrinMFAReachabilityClassifier.cpp)
target_include_directories(tavrin_policy PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_policy PUBLIC tavrin::platform)
