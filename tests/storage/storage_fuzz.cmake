# Writes the storage readers' seed corpus (OUT/file, OUT/dump) with the storage writer;
# run at build time for the fuzz targets (tests/fuzz).
add_executable(storage_fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/fuzz/make_storage_seeds.cpp)
target_include_directories(storage_fuzz_seeds PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(storage_fuzz_seeds PRIVATE vexa_storage)
set_target_properties(storage_fuzz_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
