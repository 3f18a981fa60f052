# Rule storage: arena, string maps, storage file and dump.
vexa_gtest(NAME storage_arena_test LABEL storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_arena_test.cpp
  LIBS vexa_storage)
vexa_gtest(NAME string_map_test LABEL storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/string_map_test.cpp
  LIBS vexa_storage)
vexa_gtest(NAME storage_file_test LABEL storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_file_test.cpp
  LIBS vexa_storage)
vexa_gtest(NAME storage_dump_test LABEL storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_dump_test.cpp
  LIBS vexa_storage)
add_executable(storage_dump_probe ${CMAKE_CURRENT_LIST_DIR}/storage_dump_probe.cpp)
target_link_libraries(storage_dump_probe PRIVATE vexa_storage)
set_target_properties(storage_dump_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
vexa_script_test(NAME storage_dump_fresh_process LABEL storage
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/dump_fresh_process.sh $<TARGET_FILE:storage_dump_probe>)
