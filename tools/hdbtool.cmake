# hdbtool: builds, checks and benchmarks the call-chain hash database.
add_library(vexa_hdbtool_keys STATIC ${CMAKE_CURRENT_SOURCE_DIR}/hdbtool/hdbtool_keys.cpp)
target_include_directories(vexa_hdbtool_keys PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vexa_hdbtool_keys PUBLIC vexa_hashdb vexa::glib)

add_executable(hdbtool ${CMAKE_CURRENT_SOURCE_DIR}/hdbtool/hdbtool_main.cpp)
target_link_libraries(hdbtool PRIVATE vexa_hdbtool_keys vexa_hashdb vexa::cmph vexa::glib)
