# Logger bridge of the service classes over the log writer.
add_library(tavrin_logger STATIC ${CMAKE_CURRENT_LIST_DIR}/TavrinLogger.cpp)
target_include_directories(tavrin_logger PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_logger PUBLIC tavrin::platform tavrin_logging)
