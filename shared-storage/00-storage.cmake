# vexa_storage: arena, storage file and dump, string maps (no PHP, no outside libraries).
vexa_area_library(NAME vexa_storage
  GLOB ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
  INCLUDES ${CMAKE_SOURCE_DIR})
