# Where vexa lives on a host. These are the host's fixed paths, not paths under
# CMAKE_INSTALL_PREFIX: the module goes where the installed PHP loads extensions
# from, its ini snippet where phpenmod finds it, the default settings into the data
# directory the module reads, the programs into /usr/bin and their manual pages into
# /usr/share/man/man1. `DESTDIR=... cmake --install` puts the same tree under another root.
execute_process(COMMAND ${PHP_CONFIG} --extension-dir
  OUTPUT_VARIABLE VEXA_PHP_EXTENSION_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${PHP_CONFIG} --phpapi
  OUTPUT_VARIABLE VEXA_PHP_API OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${PHP_CONFIG} --version
  OUTPUT_VARIABLE _vexa_php_version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# Debian keeps one configuration tree per PHP branch: /etc/php/8.2/.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" VEXA_PHP_BRANCH "${_vexa_php_version}")

set(VEXA_DATA_DIR /usr/share/vexa-php-opts)
set(VEXA_PHP_MODS_DIR /etc/php/${VEXA_PHP_BRANCH}/mods-available)
set(VEXA_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS vexa LIBRARY DESTINATION ${VEXA_PHP_EXTENSION_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT vexa)
install(FILES ${VEXA_PACKAGING_DIR}/vexa.ini DESTINATION ${VEXA_PHP_MODS_DIR} COMPONENT vexa)
# The shipped defaults; iniblend reads them as the old defaults when it merges new ones
# into the administrator's module.ini.
install(FILES ${VEXA_PACKAGING_DIR}/module.ini DESTINATION ${VEXA_DATA_DIR}
  RENAME .default.module.ini COMPONENT vexa)
set(VEXA_PROGRAMS sigforge rulepack regexfold dictdump mnemolist hdbtool updwarden iniblend)
install(TARGETS ${VEXA_PROGRAMS} RUNTIME DESTINATION /usr/bin COMPONENT vexa)

# A stripped installation (the package's, CPACK_STRIP_FILES) also drops what Debian's
# dh_strip drops and lintian calls unneeded: the compilers' .comment and the .note section.
# The build tree's binaries, which the tests run, keep everything.
set(_vexa_elf_files "${VEXA_PHP_EXTENSION_DIR}/$<TARGET_FILE_NAME:vexa>")
foreach(program IN LISTS VEXA_PROGRAMS)
  list(APPEND _vexa_elf_files "/usr/bin/$<TARGET_FILE_NAME:${program}>")
endforeach()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(_elf ${_vexa_elf_files})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${_elf}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()" COMPONENT vexa)

# One manual page per program, compressed at build time as Debian ships them (gzip -9n:
# no file name or time in the header, so the same page gives the same bytes).
find_program(VEXA_GZIP gzip REQUIRED)
set(_vexa_man_dir ${CMAKE_BINARY_DIR}/packaging/man)
set(_vexa_man_pages)
foreach(program IN LISTS VEXA_PROGRAMS)
  set(_page ${_vexa_man_dir}/${program}.1)
  add_custom_command(OUTPUT ${_page}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${VEXA_PACKAGING_DIR}/man/${program}.1 ${_page}
    COMMAND ${VEXA_GZIP} -9nf ${_page}
    DEPENDS ${VEXA_PACKAGING_DIR}/man/${program}.1
    COMMENT "Compressing the manual page ${program}.1" VERBATIM)
  list(APPEND _vexa_man_pages ${_page}.gz)
endforeach()
add_custom_target(vexa_man_pages ALL DEPENDS ${_vexa_man_pages})
install(FILES ${_vexa_man_pages} DESTINATION /usr/share/man/man1 COMPONENT vexa)

# module.ini is the administrator's: `cmake --install` writes the defaults there only
# when there is none yet. The package leaves this component out and its postinst
# does the same.
install(CODE "
  set(_ini \"\$ENV{DESTDIR}${VEXA_DATA_DIR}/module.ini\")
  if(NOT EXISTS \"\${_ini}\")
    file(INSTALL DESTINATION \"${VEXA_DATA_DIR}\" TYPE FILE
         RENAME module.ini FILES \"${VEXA_PACKAGING_DIR}/module.ini\")
  endif()" COMPONENT host_settings)
