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
  LIBS vexa_engine)
# The loader is also tested on files that the rule compiler writes.
if(TARGET sigforge)
  add_dependencies(ruleload_tests sigforge)
endif()
