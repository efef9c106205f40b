# The plug-in's structured log writer.
add_library(tavrin_logging STATIC ${CMAKE_CURRENT_LIST_DIR}/TavrinMFALog.cpp)
target_include_directories(tavrin_logging PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_logging PUBLIC tavrin::platform)
