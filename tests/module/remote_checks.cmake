# The remote hash lookup and the malware-scanner exchange, against fake peers that the
# tests start: an HTTPS stub (its own certificate authority) and a Unix-socket scanner.
vexa_gtest(NAME hash_lookup_test LABEL module
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_lookup_test.cpp ${CMAKE_CURRENT_LIST_DIR}/https_stub.cpp
  LIBS vexa_module vexa::libssl vexa::curl)
vexa_gtest(NAME scanner_client_test LABEL module
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanner_client_test.cpp LIBS vexa_module)

vexa_gtest(NAME curl_library_test LABEL module
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/curl_library_test.cpp LIBS vexa_module)
