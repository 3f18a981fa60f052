# `make package`: the Debian package zentrix-php-vexa_<version>_<arch>.deb that
# updwarden keeps current on a host. It holds exactly the tree of VexaInstall.cmake
# (without the administrator's module.ini), its dependencies are the shared libraries'
# packages found by dpkg-shlibdeps plus the PHP engine API the module was built for, and
# its maintainer scripts enable and disable the module with phpenmod and phpdismod.
file(STRINGS ${CMAKE_SOURCE_DIR}/module/php/vexa_module_entry.h _vexa_version_line
  REGEX "kVexaModuleVersion\\[\\] = \"[^\"]+\"")
string(REGEX MATCH "\"([^\"]+)\"" _ "${_vexa_version_line}")
set(VEXA_PACKAGE_VERSION "${CMAKE_MATCH_1}-1" CACHE STRING
  "Debian version of the package (upstream-revision)")

execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE VEXA_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT VEXA_DEB_ARCH)
  set(VEXA_DEB_ARCH amd64)
endif()

configure_file(${VEXA_PACKAGING_DIR}/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles @ONLY)
foreach(script postinst prerm postrm)
  file(COPY ${VEXA_PACKAGING_DIR}/${script} DESTINATION ${CMAKE_BINARY_DIR}/packaging
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentrix-php-vexa)
set(CPACK_PACKAGE_VENDOR zentrix)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vexa: run-time protection for PHP sites")
set(CPACK_PACKAGE_DESCRIPTION "The vexa PHP extension, which matches hooked calls against compiled rule sets and logs, blocks or kills, with sigforge, rulepack, regexfold, dictdump, mnemolist, hdbtool, updwarden and iniblend.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vexa developers <vexa@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION php)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VEXA_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# phpapi-<number> is provided by every PHP server API package built for that engine;
# php-common brings phpenmod and phpdismod.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "phpapi-${VEXA_PHP_API}, php-common")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/conffiles ${CMAKE_BINARY_DIR}/packaging/postinst
  ${CMAKE_BINARY_DIR}/packaging/prerm ${CMAKE_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only the component "vexa": the administrator's module.ini (component host_settings)
# is made by the postinst instead.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};vexa;vexa;/")
# Version and file name are settled when cpack runs (cpack writes only CPACK_ variables
# into its configuration), so one build can be packaged at several versions:
# cpack -D CPACK_VEXA_PACKAGE_VERSION=8.7.1-1.
set(CPACK_VEXA_PACKAGE_VERSION ${VEXA_PACKAGE_VERSION})
set(CPACK_VEXA_DEB_ARCH ${VEXA_DEB_ARCH})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/VexaPackageVersion.cmake)
# `make package` and `make install` build first; cpack itself only packs what is built,
# so the packaging tests, which run after the build, make their packages quickly.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
