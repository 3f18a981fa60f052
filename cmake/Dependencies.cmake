# Every outside library, found once, as an imported target named vexa::<name>.
find_package(PkgConfig REQUIRED)

pkg_check_modules(HYPERSCAN REQUIRED IMPORTED_TARGET libhs)
pkg_check_modules(PCRE REQUIRED IMPORTED_TARGET libpcre)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(PROTOBUFC REQUIRED IMPORTED_TARGET libprotobuf-c)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(LIBSSL REQUIRED IMPORTED_TARGET libssl)
pkg_check_modules(LIBUNWIND REQUIRED IMPORTED_TARGET libunwind)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(CMPH REQUIRED IMPORTED_TARGET cmph)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 QUIET)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Threads REQUIRED)

foreach(lib HYPERSCAN PCRE LIBYAML PROTOBUFC CURL LIBCRYPTO LIBSSL LIBUNWIND XXHASH CMPH GLIB)
  string(TOLOWER ${lib} lower)
  add_library(vexa::${lower} ALIAS PkgConfig::${lib})
endforeach()

# libcurl's headers without the library: vexa.so loads libcurl itself, at its first
# remote lookup, so that a PHP start does not map and relocate it.
add_library(vexa_curl_headers INTERFACE)
target_include_directories(vexa_curl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(vexa_curl_headers INTERFACE ${CMAKE_DL_LIBS})
add_library(vexa::curl_headers ALIAS vexa_curl_headers)

# xxHash in its header's inline form: the hashes are taken on the call path, where an
# inlined XXH64 is cheaper, and vexa.so needs no libxxhash at load time.
add_library(vexa_xxhash_inline INTERFACE)
target_include_directories(vexa_xxhash_inline SYSTEM INTERFACE ${XXHASH_INCLUDE_DIRS})
target_compile_definitions(vexa_xxhash_inline INTERFACE XXH_INLINE_ALL)
add_library(vexa::xxhash_inline ALIAS vexa_xxhash_inline)

find_program(PROTOC_C protoc-c REQUIRED)

# PHP comes through php-config, so the module is built for the PHP that runs it.
find_program(PHP_CONFIG NAMES php-config php-config8.2 REQUIRED)
find_program(PHP_BINARY NAMES php php8.2 REQUIRED)
execute_process(COMMAND ${PHP_CONFIG} --includes OUTPUT_VARIABLE PHP_INCLUDES_RAW OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(PHP_INCLUDE_FLAGS UNIX_COMMAND "${PHP_INCLUDES_RAW}")
set(PHP_INCLUDE_DIRS "")
foreach(flag ${PHP_INCLUDE_FLAGS})
  string(REGEX REPLACE "^-I" "" dir "${flag}")
  list(APPEND PHP_INCLUDE_DIRS "${dir}")
endforeach()
add_library(vexa_php_headers INTERFACE)
target_include_directories(vexa_php_headers SYSTEM INTERFACE ${PHP_INCLUDE_DIRS})
add_library(vexa::php ALIAS vexa_php_headers)
