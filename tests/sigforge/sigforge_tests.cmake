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

# A preloadable stand-in that makes Hyperscan refuse the machine, for the exit-status test.
add_library(sigforge_unsupported_cpu_shim SHARED ${_sf_tests}/unsupported_cpu_shim.c)
set_target_properties(sigforge_unsupported_cpu_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(sigforge_unsupported_cpu_shim PRIVATE vexa::hyperscan)
add_dependencies(sigforge_file_tests sigforge_unsupported_cpu_shim)
target_compile_definitions(sigforge_file_tests PRIVATE
  UNSUPPORTED_CPU_SHIM="$<TARGET_FILE:sigforge_unsupported_cpu_shim>")
