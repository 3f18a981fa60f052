# Fuzz targets. Every reader of outside bytes has one, declared with vexa_fuzz_target.
#
# With VEXA_FUZZ (clang) each is a libFuzzer program in build/fuzz/, linked against
# instrumented copies (<library>_fuzz) of the libraries it calls, so the readers' own
# coverage steers the fuzzer; the ordinary libraries, and the tests linked to them, stay
# as they are. Without it each target is linked with a replay driver that runs its seed
# corpus plus fixed mutations as an ordinary test (under the sanitizers in `make sanitize`).
#
# Seed corpora are made at build time (tests/fuzz/make_seeds.sh, mostly by the project's
# own writers) into build/fuzz/seeds/<target>/.

set(VEXA_FUZZ_OUTPUT_DIR ${CMAKE_BINARY_DIR}/fuzz)
set(VEXA_FUZZ_SEED_DIR ${VEXA_FUZZ_OUTPUT_DIR}/seeds)
# Line tables only, as in the sanitizer build: enough for the reports, a quicker build.
set(VEXA_FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined -gline-tables-only)
set(VEXA_FUZZ_LINK -fsanitize=fuzzer,address,undefined)

if(VEXA_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VEXA_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

# vexa_fuzz_library_copies(lib...): an instrumented <lib>_fuzz of each library, built from
# the same sources with the same settings; its links to other listed libraries go to their
# copies. List the libraries in any order; only names in the list are redirected.
function(vexa_fuzz_library_copies)
  foreach(lib ${ARGN})
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(sources ${lib} SOURCES)
    set(absolute "")
    foreach(s ${sources})
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} OUTPUT_VARIABLE a)
      list(APPEND absolute ${a})
    endforeach()
    add_library(${lib}_fuzz STATIC EXCLUDE_FROM_ALL ${absolute})
    foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_target_property(value ${lib} ${prop})
      if(value)
        set_property(TARGET ${lib}_fuzz PROPERTY ${prop} ${value})
      endif()
    endforeach()
    target_compile_options(${lib}_fuzz PRIVATE ${VEXA_FUZZ_INSTRUMENT})
    get_target_property(links ${lib} LINK_LIBRARIES)
    if(links)
      set(mapped "")
      foreach(l ${links})
        if(l IN_LIST ARGN)
          list(APPEND mapped ${l}_fuzz)
        else()
          list(APPEND mapped ${l})
        endif()
      endforeach()
      target_link_libraries(${lib}_fuzz PUBLIC ${mapped})
    endif()
  endforeach()
endfunction()

# vexa_fuzz_target(NAME name LABEL area SOURCES ... LIBS ... [DICT file] [MUTATIONS n]):
# one fuzz target over the seed corpus build/fuzz/seeds/<name>/. MUTATIONS bounds the
# replay's mutations per seed (default 2000).
function(vexa_fuzz_target)
  cmake_parse_arguments(F "" "NAME;LABEL;DICT;MUTATIONS" "SOURCES;LIBS" ${ARGN})
  set(seeds ${VEXA_FUZZ_SEED_DIR}/${F_NAME})
  if(NOT F_MUTATIONS)
    set(F_MUTATIONS 2000)
  endif()
  if(VEXA_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    set(libs "")
    foreach(l ${F_LIBS})
      list(APPEND libs ${l}_fuzz)
    endforeach()
    target_link_libraries(${F_NAME} PRIVATE ${libs})
    target_compile_options(${F_NAME} PRIVATE ${VEXA_FUZZ_INSTRUMENT})
    target_link_options(${F_NAME} PRIVATE ${VEXA_FUZZ_LINK})
    set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VEXA_FUZZ_OUTPUT_DIR})
    if(F_DICT)
      # Beside the program, so the runner finds <name>.dict without knowing the sources.
      configure_file(${F_DICT} ${VEXA_FUZZ_OUTPUT_DIR}/${F_NAME}.dict COPYONLY)
    endif()
    add_dependencies(${F_NAME} vexa_fuzz_seeds)
    add_dependencies(vexa_fuzzers ${F_NAME})
    # Every seed once, instrumented and under the sanitizers.
    set(test ${F_NAME}_corpus)
    add_test(NAME ${test} COMMAND ${F_NAME} -runs=0 ${seeds})
  else()
    add_executable(${F_NAME}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_replay_main.cpp)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS})
    set_target_properties(${F_NAME}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(${F_NAME}_replay vexa_fuzz_seeds)
    set(test ${F_NAME}_replay)
    add_test(NAME ${test} COMMAND ${F_NAME}_replay --mutations=${F_MUTATIONS} ${seeds})
  endif()
  set_tests_properties(${test} PROPERTIES LABELS ${F_LABEL})
endfunction()
