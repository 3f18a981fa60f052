# libFuzzer targets for the readers of outside bytes in the reporting code.
if(VEXA_FUZZ)
  # The readers themselves carry the coverage the fuzzer steers by.
  target_compile_options(vexa_hashdb PRIVATE -fsanitize=fuzzer-no-link,address)
  target_compile_options(vexa_hdbtool_keys PRIVATE -fsanitize=fuzzer-no-link,address)
  add_executable(hdb_open_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/hdb_open_fuzz.cpp)
  target_compile_options(hdb_open_fuzz PRIVATE -fsanitize=fuzzer,address)
  target_link_options(hdb_open_fuzz PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(hdb_open_fuzz PRIVATE vexa_hashdb)

  add_executable(hdbtool_keys_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/hdbtool_keys_fuzz.cpp)
  target_compile_options(hdbtool_keys_fuzz PRIVATE -fsanitize=fuzzer,address)
  target_link_options(hdbtool_keys_fuzz PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(hdbtool_keys_fuzz PRIVATE vexa_hdbtool_keys)
endif()
