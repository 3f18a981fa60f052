# Tests of the rule compiler.
set(_sf_tests ${CMAKE_CURRENT_SOURCE_DIR})
vexa_gtest(NAME sigforge_unit_tests LABEL sigforge
  SOURCES ${_sf_tests}/text_format_test.cpp ${_sf_tests}/value_syntax_test.cpp
          ${_sf_tests}/regex_syntax_test.cpp ${_sf_tests}/yaml_rules_file_test.cpp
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
if(VEXA_FUZZ)
  add_executable(fuzz_rule_sources ${_sf_tests}/fuzz_rule_sources.cpp)
  target_compile_options(fuzz_rule_sources PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_rule_sources PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_rule_sources PRIVATE sigforge_core)
endif()
