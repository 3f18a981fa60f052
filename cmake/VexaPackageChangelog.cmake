# Run by cpack after it staged the package's files: the Debian changelog of the version
# being packaged (settled only now, see VexaPackageVersion.cmake), compressed as Debian's
# tools expect it (gzip -9n: no file name or time in the gzip header). Its date is the
# packaging's, or SOURCE_DATE_EPOCH's where that is set.
string(TIMESTAMP VEXA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${_doc}")
configure_file("${CPACK_VEXA_CHANGELOG_TEMPLATE}" "${_doc}/changelog.Debian" @ONLY)
execute_process(COMMAND gzip -9nf "${_doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
