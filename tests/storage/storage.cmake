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
