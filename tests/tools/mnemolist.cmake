vexa_script_test(NAME tools.mnemolist LABEL tools
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/mnemolist_test.sh)
