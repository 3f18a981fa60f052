vexa_script_test(NAME tools.regexfold LABEL tools
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/regexfold_test.sh)
