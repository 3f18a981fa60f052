# Read by cpack: splits CPACK_VEXA_PACKAGE_VERSION (upstream-revision, as dpkg writes
# it) into CPack's version and release and names the file as Debian does.
if(NOT CPACK_VEXA_PACKAGE_VERSION MATCHES "^([0-9][A-Za-z0-9.+~]*)-([A-Za-z0-9.+~]+)$")
  message(FATAL_ERROR "package version \"${CPACK_VEXA_PACKAGE_VERSION}\" is not upstream-revision (for example 8.7.0-1)")
endif()
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})
set(CPACK_DEBIAN_PACKAGE_VERSION ${CMAKE_MATCH_1})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(CPACK_DEBIAN_FILE_NAME "${CPACK_PACKAGE_NAME}_${CPACK_VEXA_PACKAGE_VERSION}_${CPACK_VEXA_DEB_ARCH}.deb")
