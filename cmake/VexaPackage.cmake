# `make package`: the Debian package zentrix-php-vexa_<version>_<arch>.deb that
# updwarden keeps current on a host. It holds exactly the tree of VexaInstall.cmake
# (without the administrator's module.ini) plus its Debian changelog, its dependencies
# are the shared libraries' packages found by dpkg-shlibdeps plus the PHP engine API the
# module was built for, and its maintainer scripts (packaging/) treat the module as
# php-common treats Debian's own PHP extensions.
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

set(VEXA_PACKAGE_NAME zentrix-php-vexa)
set(VEXA_PACKAGE_MAINTAINER "vexa developers <vexa@zentrix.com>" CACHE STRING
  "Maintainer field of the Debian package")
# What the maintainer scripts keep between the unpacking of a new version and its
# configuration (the defaults it replaces).
set(VEXA_STATE_DIR /var/lib/${VEXA_PACKAGE_NAME})

configure_file(${VEXA_PACKAGING_DIR}/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles @ONLY)
foreach(script preinst postinst postrm)
  configure_file(${VEXA_PACKAGING_DIR}/${script} ${CMAKE_BINARY_DIR}/packaging/${script}
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
install(FILES ${VEXA_PACKAGING_DIR}/copyright DESTINATION /usr/share/doc/${VEXA_PACKAGE_NAME} COMPONENT vexa)
install(FILES ${VEXA_PACKAGING_DIR}/lintian-overrides DESTINATION /usr/share/lintian/overrides
  RENAME ${VEXA_PACKAGE_NAME} COMPONENT vexa)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VEXA_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR zentrix)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run-time protection for PHP sites")
# Lines of at most 80 characters, as Debian's tools want them.
set(CPACK_PACKAGE_DESCRIPTION "The vexa PHP extension matches hooked calls against compiled rule sets
and logs, blocks or kills them. With the tools that build and inspect its
data files (sigforge, rulepack, regexfold, dictdump, mnemolist, hdbtool) and
keep the installation in shape (updwarden, iniblend).")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VEXA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION php)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VEXA_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# phpapi-<number> is provided by every PHP server API package built for that engine;
# php-common brings phpenmod, phpdismod and the maintainer-script helper the scripts use.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "phpapi-${VEXA_PHP_API}, php-common")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/conffiles ${CMAKE_BINARY_DIR}/packaging/preinst
  ${CMAKE_BINARY_DIR}/packaging/postinst ${CMAKE_BINARY_DIR}/packaging/postrm)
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
set(CPACK_VEXA_PHP_BRANCH ${VEXA_PHP_BRANCH})
set(CPACK_VEXA_CHANGELOG_TEMPLATE ${VEXA_PACKAGING_DIR}/changelog.in)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/VexaPackageChangelog.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/VexaPackageVersion.cmake)
# `make package` and `make install` build first; cpack itself only packs what is built,
# so the packaging tests, which run after the build, make their packages quickly.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
