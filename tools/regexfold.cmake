# regexfold: administrator regex list -> one precompiled PCRE pattern.
add_executable(regexfold ${CMAKE_CURRENT_LIST_DIR}/regexfold.cpp)
target_include_directories(regexfold PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(regexfold PRIVATE vexa::pcre)
