# Text and path predicates, call context, timing counters and debug log.
vexa_gtest(NAME engine_text_test LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_predicates_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/path_text_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/address_probe_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/suffix_set_test.cpp
  LIBS vexa_engine)
vexa_gtest(NAME engine_context_test LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_context_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/current_script_test.cpp
  LIBS vexa_engine)
vexa_gtest(NAME engine_timing_test LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timing_test.cpp
  LIBS vexa_engine)
vexa_gtest(NAME engine_debug_log_test LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/debug_log_test.cpp
  LIBS vexa_engine)

# The server-variable capture from a real process environment that holds exactly the 21
# kept names besides others.
set(_vexa_env_vars)
foreach(_name HTTP_HOST SERVER_NAME SERVER_PORT REMOTE_ADDR REQUEST_SCHEME SCRIPT_URI SCRIPT_NAME
        PHPE_SCRIPT_URI PHPE_DOCUMENT_ROOT HTTP_REPEATER_HASH HTTP_TEST_SUITE SCRIPT_FILENAME
        DOCUMENT_ROOT REQUEST_URI PHPE_REQUEST_METHOD PHPE_REQUEST_URI PHPE_REQUEST_SCHEME
        REQUEST_METHOD PHPE_SERVER_NAME QUERY_STRING HTTP_JENKINS_JOB)
  list(APPEND _vexa_env_vars "${_name}=value-of-${_name}")
endforeach()
vexa_script_test(NAME engine_server_vars_env_i LABEL engine
  COMMAND env -i ${_vexa_env_vars} HTTP_HOSTS=x PATH=/bin HOME=/root VEXA_ENV_I_TEST=1
          $<TARGET_FILE:engine_context_test> --gtest_filter=ServerVarsEnv.*)

# Benchmarks of the per-call helpers (not a test; run by hand).
if(benchmark_FOUND)
  add_executable(engineutil_bench ${CMAKE_CURRENT_LIST_DIR}/engineutil_bench.cpp)
  set_target_properties(engineutil_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(engineutil_bench PRIVATE vexa_engine benchmark::benchmark)
endif()
