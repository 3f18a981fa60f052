# Tests of updwarden, iniblend and what they share; all carry the label maintenance.
set(_mt ${CMAKE_CURRENT_LIST_DIR})

add_library(maint_fake_sentry_lib STATIC ${_mt}/fake_sentry_server.cpp)
target_include_directories(maint_fake_sentry_lib PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(maint_fake_sentry_lib PUBLIC Threads::Threads)

add_executable(maint_fake_sentry ${_mt}/fake_sentry_main.cpp)
target_link_libraries(maint_fake_sentry PRIVATE maint_fake_sentry_lib)
set_target_properties(maint_fake_sentry PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

vexa_gtest(NAME maint_common_test LABEL maintenance
  SOURCES ${_mt}/flagset_test.cpp ${_mt}/duration_test.cpp ${_mt}/record_scanner_test.cpp
          ${_mt}/os_release_test.cpp ${_mt}/error_test.cpp ${_mt}/sentry_client_test.cpp ${_mt}/logger_test.cpp
  LIBS vexa_maint_common maint_fake_sentry_lib)

vexa_gtest(NAME updwarden_test LABEL maintenance
  SOURCES ${_mt}/packagemanager_test.cpp ${_mt}/ossec_test.cpp ${_mt}/watcher_test.cpp ${_mt}/execcommand_test.cpp
  LIBS updwarden_lib maint_fake_sentry_lib)

vexa_gtest(NAME iniblend_test LABEL maintenance
  SOURCES ${_mt}/ini_file_test.cpp ${_mt}/merge_test.cpp ${_mt}/iniblend_sentry_test.cpp
  LIBS iniblend_lib maint_fake_sentry_lib)

# End to end: the real binaries in a private mount namespace (skipped, status 77,
# where one cannot be had).
vexa_script_test(NAME updwarden_e2e LABEL maintenance COMMAND bash ${_mt}/updwarden_e2e.sh)
set_tests_properties(updwarden_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
vexa_script_test(NAME iniblend_e2e LABEL maintenance COMMAND bash ${_mt}/iniblend_e2e.sh)
set_tests_properties(iniblend_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# Test only: iniblend never links the module, but its output is checked with the
# module's own reader of module.ini.
if(TARGET vexa_module)
  vexa_gtest(NAME iniblend_module_reader_test LABEL maintenance
    SOURCES ${_mt}/module_reader_crosscheck_test.cpp
    LIBS iniblend_lib vexa_module)
  target_include_directories(iniblend_module_reader_test PRIVATE ${CMAKE_SOURCE_DIR})
endif()
