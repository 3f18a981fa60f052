# hdbtool: key parsing unit tests and the end-to-end run of the real binary.
vexa_gtest(NAME hdbtool_keys_test LABEL tools
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hdbtool_keys_test.cpp LIBS vexa_hdbtool_keys)
vexa_script_test(NAME hdbtool_end_to_end LABEL tools
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/hdbtool_e2e.sh)
