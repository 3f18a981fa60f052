# vexa.so judging calls inside the real php and php-cgi, with a fake agent daemon. Not in
# the sanitizer build: a php built without the sanitizer runtime cannot load the module.
add_executable(fake_agent ${CMAKE_CURRENT_LIST_DIR}/fake_agent.cpp)
set_target_properties(fake_agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_include_directories(fake_agent PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(fake_agent PRIVATE vexa_proto)

# The chain hash of an event's names, from the xxHash library alone (the expected values of
# the end-to-end chain tests).
add_executable(chain_hash ${CMAKE_CURRENT_LIST_DIR}/chain_hash.cpp)
set_target_properties(chain_hash PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(chain_hash PRIVATE vexa::xxhash)

# The call ring and the per-thread generator: plain code, no PHP.
vexa_gtest(NAME module_core_test LABEL module
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_ring_test.cpp ${CMAKE_CURRENT_LIST_DIR}/thread_rng_test.cpp
  LIBS vexa_module)

if(NOT VEXA_SANITIZE)
  vexa_script_test(NAME module_php_protection LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/php_protection_test.sh $<TARGET_FILE:vexa> $<TARGET_FILE:fake_agent>)
  set_tests_properties(module_php_protection PROPERTIES TIMEOUT 600)
endif()

if(NOT VEXA_SANITIZE)
  vexa_script_test(NAME module_php_valgrind LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/php_valgrind_test.sh $<TARGET_FILE:vexa> $<TARGET_FILE:fake_agent>)
  set_tests_properties(module_php_valgrind PROPERTIES TIMEOUT 900)
endif()

if(NOT VEXA_SANITIZE)
  vexa_script_test(NAME module_php_engine_hooks LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/php_engine_hooks_test.sh $<TARGET_FILE:vexa> $<TARGET_FILE:fake_agent>
      $<TARGET_FILE:chain_hash>)
  set_tests_properties(module_php_engine_hooks PROPERTIES TIMEOUT 600)
endif()

if(NOT VEXA_SANITIZE)
  vexa_script_test(NAME module_php_recognizers LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/php_recognizers_test.sh $<TARGET_FILE:vexa> $<TARGET_FILE:fake_agent>)
  set_tests_properties(module_php_recognizers PROPERTIES TIMEOUT 300)
endif()

if(NOT VEXA_SANITIZE)
  vexa_script_test(NAME module_php_extension_calls LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/php_extension_calls_test.sh $<TARGET_FILE:vexa> $<TARGET_FILE:fake_agent>)
  set_tests_properties(module_php_extension_calls PROPERTIES TIMEOUT 300)
endif()

# The write guard, the POST capture and move_uploaded_file inside the real php and
# php-cgi, with an HTTPS lookup stub and a Unix-socket scanner as the outside services.
add_executable(lookup_stub ${CMAKE_CURRENT_LIST_DIR}/lookup_stub_main.cpp ${CMAKE_CURRENT_LIST_DIR}/https_stub.cpp)
set_target_properties(lookup_stub PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_include_directories(lookup_stub PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(lookup_stub PRIVATE vexa::libssl vexa::curl)
add_executable(fake_scanner ${CMAKE_CURRENT_LIST_DIR}/fake_scanner.cpp)
set_target_properties(fake_scanner PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(NOT VEXA_SANITIZE)
  vexa_script_test(NAME module_stream_guard LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/stream_guard_test.sh $<TARGET_FILE:vexa> $<TARGET_FILE:fake_agent>
      $<TARGET_FILE:lookup_stub> $<TARGET_FILE:fake_scanner> $<TARGET_FILE:php_tables_probe>)
  # About 300 checks of a few PHP runs each, most with an HTTPS lookup: on a small or busy
  # machine it takes many minutes, so it starts early and has as long as PHP's own suite.
  set_tests_properties(module_stream_guard PROPERTIES COST 5000 TIMEOUT 1800)
  # The guard against a script that tries to get past it: launders through settles, writes
  # after the module's request end, its own warning's handler (under valgrind), and
  # innocent scripts' results.
  vexa_script_test(NAME module_write_guard LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/write_guard_test.sh $<TARGET_FILE:vexa> $<TARGET_FILE:fake_agent>
      $<TARGET_FILE:lookup_stub> $<TARGET_FILE:fake_scanner>)
  set_tests_properties(module_write_guard PROPERTIES COST 3000 TIMEOUT 1200)
endif()

# The stream hooks put PHP's tables back at module end: a probe preloaded into php writes
# the tables after vexa.so is gone, for comparison with a run without it.
add_library(php_tables_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/php_tables_probe.cpp)
set_target_properties(php_tables_probe PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(php_tables_probe PRIVATE vexa::php ${CMAKE_DL_LIBS})
if(NOT VEXA_SANITIZE)
  vexa_script_test(NAME module_stream_hooks_restore LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/stream_hooks_restore_test.sh $<TARGET_FILE:vexa> $<TARGET_FILE:fake_agent>
      $<TARGET_FILE:php_tables_probe>)
  set_tests_properties(module_stream_hooks_restore PROPERTIES TIMEOUT 300)
endif()

# The libraries vexa.so names and maps at a PHP start: what every PHP process pays.
if(NOT VEXA_SANITIZE)
  vexa_script_test(NAME module_load_cost LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/load_cost_test.sh $<TARGET_FILE:vexa>)
endif()
