# vexa_module: the module's plain code (settings, product configuration, events, outputs,
# process chain), testable without PHP. PHP-facing code lives in module/php/ and goes
# into vexa.so only; module/hashdb/ and module/proto/ make vexa_hashdb and vexa_proto.
vexa_area_library(NAME vexa_module
  GLOB ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}
  LIBS vexa_engine vexa_storage vexa::libyaml vexa::protobufc vexa::curl_headers vexa::libcrypto
       vexa::libunwind vexa::xxhash_inline)
