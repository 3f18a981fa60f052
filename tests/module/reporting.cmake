# Event messages, outputs, socket client, hash database and process chain: plain
# module code, tested without PHP.
vexa_gtest(NAME event_messages_test LABEL module
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/event_messages_test.cpp LIBS vexa_module)
vexa_gtest(NAME event_outputs_test LABEL module
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/event_outputs_test.cpp LIBS vexa_module)
vexa_gtest(NAME hashdb_test LABEL module
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hashdb_test.cpp LIBS vexa_module)
vexa_gtest(NAME process_chain_test LABEL module
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/process_chain_test.cpp LIBS vexa_module)
# Its own binary: it replaces the allocator to prove the crash builder never calls it.
# The sanitizers replace the allocator themselves, so the two cannot share a binary.
if(NOT VEXA_SANITIZE)
  vexa_gtest(NAME crash_message_heap_test LABEL module
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crash_message_heap_test.cpp LIBS vexa_module vexa_test_crash_site)
endif()
vexa_gtest(NAME event_sources_engine_test LABEL module
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/event_sources_engine_test.cpp LIBS vexa_module)

# Benchmarks of the lookup and message builders (not a test; run by hand).
if(benchmark_FOUND)
  add_executable(reporting_bench ${CMAKE_CURRENT_SOURCE_DIR}/reporting_bench.cpp)
  set_target_properties(reporting_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(reporting_bench PRIVATE vexa_module benchmark::benchmark)
endif()
