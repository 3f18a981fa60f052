# vexa_engine: rule-set loading, matchers, call context, white lists, timing, debug log.
# Linked into vexa.so, rulepack and dictdump, so nothing here may depend on PHP.
vexa_area_library(NAME vexa_engine
  GLOB ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}
  LIBS vexa_storage vexa::hyperscan vexa::pcre vexa::libcrypto vexa::xxhash_inline vexa::libyaml)
