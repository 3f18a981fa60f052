# Release builds carry Debian's hardening, as dpkg-buildflags gives it with every feature
# on: fortified libc calls, the strong stack protector, format-string errors and full
# RELRO with BIND_NOW (the relocation tables read-only before any code of the module or
# the programs runs). Optimisation and debug information stay the build type's. Not in the
# sanitizer and fuzz builds: fortified calls hide the accesses their checks look at, and
# _FORTIFY_SOURCE needs an optimising build.
set(VEXA_HARDENING_BUILD_TYPES Release RelWithDebInfo MinSizeRel)
set(VEXA_HARDENED OFF)
if(VEXA_SANITIZE OR VEXA_FUZZ OR NOT CMAKE_BUILD_TYPE IN_LIST VEXA_HARDENING_BUILD_TYPES)
  return()
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

# vexa_buildflags(<variable> <dpkg-buildflags variable>): its flags as a list, without the
# optimisation, debug and file-prefix flags, which are not dpkg-buildflags' to choose here.
function(vexa_buildflags out name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${DPKG_BUILDFLAGS} --get ${name}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g.*|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

vexa_buildflags(_vexa_cppflags CPPFLAGS)
vexa_buildflags(_vexa_cflags CFLAGS)
vexa_buildflags(_vexa_cxxflags CXXFLAGS)
vexa_buildflags(_vexa_ldflags LDFLAGS)
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:${_vexa_cppflags}>"
  "$<$<COMPILE_LANGUAGE:C>:${_vexa_cflags}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${_vexa_cxxflags}>")
add_link_options(${_vexa_ldflags})
set(VEXA_HARDENED ON)
message(STATUS "Hardening: ${_vexa_cppflags} ${_vexa_cxxflags} ${_vexa_ldflags}")
