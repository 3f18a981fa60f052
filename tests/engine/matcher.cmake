# The two rule matchers: table tests over built rule images, and a micro-benchmark of one
# evaluation (built, not run as a test).
set(_matcher_helpers ${CMAKE_CURRENT_LIST_DIR}/matcher_test_env.cpp)

vexa_gtest(NAME engine_matcher_test LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/matcher_v1_test.cpp ${CMAKE_CURRENT_LIST_DIR}/matcher_v2_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/matcher_sigforge_test.cpp
          ${_matcher_helpers}
  LIBS vexa_test_builders vexa_engine vexa::hyperscan vexa::pcre)
# The compiled-fixture tests run the rule compiler on a rules directory.
if(TARGET sigforge)
  add_dependencies(engine_matcher_test sigforge)
endif()

if(TARGET benchmark::benchmark)
  add_executable(engine_matcher_bench ${CMAKE_CURRENT_LIST_DIR}/matcher_bench.cpp ${_matcher_helpers})
  set_target_properties(engine_matcher_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(engine_matcher_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(engine_matcher_bench PRIVATE vexa_test_builders vexa_engine vexa::hyperscan vexa::pcre
    benchmark::benchmark)
endif()
