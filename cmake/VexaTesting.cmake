# vexa_gtest(NAME name LABEL area SOURCES ... LIBS ...): one GoogleTest binary,
# registered with CTest under the area's label so `ctest -L area` runs it alone.
include(GoogleTest)
function(vexa_gtest)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    VEXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VEXA_BIN_DIR="${VEXA_BIN_DIR}")
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()

# vexa_script_test(NAME name LABEL area COMMAND ...): an end-to-end test run by a script.
function(vexa_script_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "COMMAND" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL}
    ENVIRONMENT "VEXA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VEXA_BIN_DIR=${VEXA_BIN_DIR};PHP_BINARY=${PHP_BINARY}")
endfunction()

# Includes every *.cmake fragment beside the calling CMakeLists.txt, in name order,
# so each part of an area declares its own targets in a file of its own.
macro(vexa_include_fragments)
  file(GLOB _vexa_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _vexa_fragments)
  foreach(_frag ${_vexa_fragments})
    include(${_frag})
  endforeach()
endmacro()

# Adds every direct subdirectory that has a CMakeLists.txt, in name order.
macro(vexa_add_subdirectories)
  file(GLOB _vexa_children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _vexa_children)
  foreach(_child ${_vexa_children})
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# vexa_area_library(NAME name GLOB patterns... LIBS ...): a static library of every source
# matching the patterns; an interface library while the area has no sources yet.
function(vexa_area_library)
  cmake_parse_arguments(L "" "NAME" "GLOB;LIBS;INCLUDES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${L_GLOB})
  if(_srcs)
    add_library(${L_NAME} STATIC ${_srcs})
    target_include_directories(${L_NAME} PUBLIC ${L_INCLUDES})
    target_link_libraries(${L_NAME} PUBLIC ${L_LIBS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${L_INCLUDES})
    target_link_libraries(${L_NAME} INTERFACE ${L_LIBS})
  endif()
endfunction()
