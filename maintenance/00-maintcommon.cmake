# What updwarden and iniblend share: flags, errors, durations, the record reader,
# os-release reading, the log and the error-reporting client.
set(VEXA_SENTRY_DSN "" CACHE STRING "Default error-reporting address (DSN) of the maintenance tools; empty sends nothing")

add_library(vexa_maint_common STATIC
  ${CMAKE_CURRENT_LIST_DIR}/common/duration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/flagset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/os_release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/record_scanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/sentry_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/text.cpp)
target_include_directories(vexa_maint_common PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vexa_maint_common PUBLIC vexa::curl nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
