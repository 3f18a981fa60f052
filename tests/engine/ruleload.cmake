# Rule-set loading, .rules.v2 view, call trace, white lists, per-script rules, admin regex.
vexa_gtest(NAME ruleload_tests LABEL engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rules_v2_view_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rules_v2_sigforge_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/call_trace_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rules_whitelist_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_regex_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rules_load_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/script_rules_test.cpp
  LIBS vexa_test_builders vexa_engine)
# The loader is also tested on files that the rule compiler writes.
if(TARGET sigforge)
  add_dependencies(ruleload_tests sigforge)
endif()

# Benchmark of the per-call operations and of a load (not run by ctest).
if(TARGET benchmark::benchmark)
  add_executable(ruleload_bench ${CMAKE_CURRENT_LIST_DIR}/ruleload_bench.cpp)
  set_target_properties(ruleload_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(ruleload_bench PRIVATE VEXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(ruleload_bench PRIVATE vexa_test_builders vexa_engine benchmark::benchmark)
endif()
