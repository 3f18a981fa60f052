# dictdump: name tables of the rule storage the module would load.
add_executable(dictdump ${CMAKE_CURRENT_LIST_DIR}/dictdump.cpp)
target_include_directories(dictdump PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(dictdump PRIVATE vexa_engine vexa_storage vexa::hyperscan vexa::pcre vexa::libcrypto)
