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

# libFuzzer target over the list-line parsers (configure with -DVEXA_FUZZ=ON and clang).
if(VEXA_FUZZ)
  add_executable(rulepack_list_lines_fuzzer ${CMAKE_CURRENT_LIST_DIR}/list_lines_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/rulepack/list_lines.cpp)
  target_include_directories(rulepack_list_lines_fuzzer PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(rulepack_list_lines_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(rulepack_list_lines_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(rulepack_list_lines_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME rulepack_list_lines_fuzzer_short COMMAND rulepack_list_lines_fuzzer -runs=50000 -seed=1)
  set_tests_properties(rulepack_list_lines_fuzzer_short PROPERTIES LABELS rulepack)
endif()
