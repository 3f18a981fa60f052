# iniblend: three-way merge of new defaults into module.ini, and the report of differences.
set(_ib ${CMAKE_CURRENT_LIST_DIR}/iniblend)
add_library(iniblend_lib STATIC
  ${_ib}/ini_file.cpp
  ${_ib}/merge.cpp
  ${_ib}/os.cpp
  ${_ib}/sentry.cpp)
target_include_directories(iniblend_lib PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(iniblend_lib PUBLIC vexa_maint_common)
target_compile_definitions(iniblend_lib PRIVATE VEXA_DEFAULT_SENTRY_DSN="${VEXA_SENTRY_DSN}")

add_executable(iniblend ${_ib}/main.cpp)
target_link_libraries(iniblend PRIVATE iniblend_lib)
