if(TARGET dictdump)
vexa_script_test(NAME tools.dictdump LABEL tools
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dictdump_test.sh)
endif()
