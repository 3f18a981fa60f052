# mnemolist: prints the built-in mnemonic table (formats/, shared with rulepack).
add_executable(mnemolist ${CMAKE_CURRENT_LIST_DIR}/mnemolist.cpp)
target_include_directories(mnemolist PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(mnemolist PRIVATE vexa_mnemonics)
