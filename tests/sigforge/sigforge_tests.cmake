# Tests of the rule compiler.
set(_sf_tests ${CMAKE_CURRENT_SOURCE_DIR})
vexa_gtest(NAME sigforge_unit_tests LABEL sigforge
  SOURCES ${_sf_tests}/text_format_test.cpp ${_sf_tests}/value_syntax_test.cpp
          ${_sf_tests}/regex_syntax_test.cpp ${_sf_tests}/yaml_rules_file_test.cpp
          ${_sf_tests}/hs_compiler_test.cpp
  LIBS sigforge_core)
vexa_gtest(NAME sigforge_build_tests LABEL sigforge
  SOURCES ${_sf_tests}/rules_database_test.cpp ${_sf_tests}/rules_v2_reader.cpp
  LIBS sigforge_core)
vexa_gtest(NAME sigforge_file_tests LABEL sigforge
  SOURCES ${_sf_tests}/rules_file_test.cpp ${_sf_tests}/command_line_test.cpp
          ${_sf_tests}/rules_v2_reader.cpp
  LIBS sigforge_core)
add_dependencies(sigforge_file_tests sigforge)

# libFuzzer target over the readers of rule sources (configure with -DVEXA_FUZZ=ON and clang).
# The readers are compiled into it so their coverage steers the fuzzer.
if(VEXA_FUZZ)
  set(_sf_src ${CMAKE_SOURCE_DIR}/sigforge)
  add_executable(sigforge_rule_sources_fuzzer ${_sf_tests}/fuzz_rule_sources.cpp
    ${_sf_src}/text_format.cpp ${_sf_src}/value_syntax.cpp ${_sf_src}/regex_syntax.cpp
    ${_sf_src}/detection_letters.cpp ${_sf_src}/yaml_rules_file.cpp ${_sf_src}/source_files.cpp)
  target_include_directories(sigforge_rule_sources_fuzzer PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(sigforge_rule_sources_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(sigforge_rule_sources_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(sigforge_rule_sources_fuzzer PRIVATE yaml-cpp)
  set_target_properties(sigforge_rule_sources_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME sigforge_rule_sources_fuzzer_short
    COMMAND sigforge_rule_sources_fuzzer -runs=50000 -seed=1 -max_len=4096)
  set_tests_properties(sigforge_rule_sources_fuzzer_short PROPERTIES LABELS sigforge)
endif()

# A preloadable stand-in that makes Hyperscan refuse the machine, for the exit-status test.
add_library(sigforge_unsupported_cpu_shim SHARED ${_sf_tests}/unsupported_cpu_shim.c)
set_target_properties(sigforge_unsupported_cpu_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(sigforge_unsupported_cpu_shim PRIVATE vexa::hyperscan)
add_dependencies(sigforge_file_tests sigforge_unsupported_cpu_shim)
target_compile_definitions(sigforge_file_tests PRIVATE
  UNSUPPORTED_CPU_SHIM="$<TARGET_FILE:sigforge_unsupported_cpu_shim>")
