# updwarden: the package watcher, its package-manager layer and crash-alert trigger.
set(_uw ${CMAKE_CURRENT_LIST_DIR}/updwarden)
add_library(updwarden_lib STATIC
  ${_uw}/watcher.cpp
  ${_uw}/reporting.cpp
  ${_uw}/packagemanager/packagemanager.cpp
  ${_uw}/packagemanager/debianlike.cpp
  ${_uw}/packagemanager/rhel.cpp
  ${_uw}/trigger/ossec.cpp
  ${_uw}/utils/utils.cpp
  ${_uw}/utils/execcommand.cpp)
target_include_directories(updwarden_lib PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(updwarden_lib PUBLIC vexa_maint_common)
target_compile_definitions(updwarden_lib PRIVATE VEXA_DEFAULT_SENTRY_DSN="${VEXA_SENTRY_DSN}")

add_executable(updwarden ${_uw}/main.cpp)
target_link_libraries(updwarden PRIVATE updwarden_lib)
