# Crash and memory recognizers. The crash tests fault inside a stripped shared library
# that stands in for the module, so its frames are known by address alone.
add_library(vexa_test_crash_site SHARED ${CMAKE_CURRENT_LIST_DIR}/crash_site.cpp)
set_target_properties(vexa_test_crash_site PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_include_directories(vexa_test_crash_site PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(vexa_test_crash_site PRIVATE -s)

vexa_gtest(NAME recognizers_test LABEL module
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_recognizer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/oom_recognizer_test.cpp
  LIBS vexa_module vexa_test_crash_site)
# Exported symbols, so frames of the test binary have names in the backtrace as the
# module's exported functions would.
set_target_properties(recognizers_test PROPERTIES ENABLE_EXPORTS ON)
