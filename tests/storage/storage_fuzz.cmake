# Fuzz targets of the storage readers. With VEXA_FUZZ (clang) they are libFuzzer binaries
# over storage sources built with the fuzzer's instrumentation; otherwise each is linked
# with a replay driver that runs the committed seed corpus plus fixed mutations as a test.
set(STORAGE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz)
set(STORAGE_FUZZ_TARGETS file dump)

if(VEXA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VEXA_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  file(GLOB STORAGE_FUZZ_LIBRARY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shared-storage/*.cpp)
  foreach(kind ${STORAGE_FUZZ_TARGETS})
    add_executable(storage_${kind}_fuzzer ${STORAGE_FUZZ_DIR}/storage_${kind}_fuzz.cpp ${STORAGE_FUZZ_LIBRARY_SOURCES})
    target_include_directories(storage_${kind}_fuzzer PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(storage_${kind}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
    target_link_options(storage_${kind}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(storage_${kind}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_test(NAME storage_${kind}_fuzzer_short
      COMMAND storage_${kind}_fuzzer -runs=20000 -seed=1 ${STORAGE_FUZZ_DIR}/corpus/${kind})
    set_tests_properties(storage_${kind}_fuzzer_short PROPERTIES LABELS storage)
  endforeach()
else()
  foreach(kind ${STORAGE_FUZZ_TARGETS})
    add_executable(storage_${kind}_fuzz_replay
      ${STORAGE_FUZZ_DIR}/storage_${kind}_fuzz.cpp ${STORAGE_FUZZ_DIR}/fuzz_replay_main.cpp)
    target_link_libraries(storage_${kind}_fuzz_replay PRIVATE vexa_storage)
    set_target_properties(storage_${kind}_fuzz_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME storage_${kind}_fuzz_replay
      COMMAND storage_${kind}_fuzz_replay ${STORAGE_FUZZ_DIR}/corpus/${kind})
    set_tests_properties(storage_${kind}_fuzz_replay PROPERTIES LABELS storage)
  endforeach()
  # Rewrites the seed corpus: storage_fuzz_seeds tests/storage/fuzz/corpus
  add_executable(storage_fuzz_seeds EXCLUDE_FROM_ALL ${STORAGE_FUZZ_DIR}/make_storage_seeds.cpp)
  target_include_directories(storage_fuzz_seeds PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(storage_fuzz_seeds PRIVATE vexa_storage)
  set_target_properties(storage_fuzz_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
