# rulepack end to end on small source directories, and the builder's parts one by one.
vexa_script_test(NAME rulepack.end_to_end LABEL rulepack
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/rulepack_e2e.sh)

vexa_gtest(NAME rulepack_parts_test LABEL rulepack
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/list_readers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/yaml_readers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/storage_contents_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/script_storages_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/verify_storage_test.cpp
  LIBS vexa_rulepack)
