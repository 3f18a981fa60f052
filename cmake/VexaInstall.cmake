# Where vexa lives on a host. These are the host's fixed paths, not paths under
# CMAKE_INSTALL_PREFIX: the module goes where the installed PHP loads extensions
# from, its ini snippet where phpenmod finds it, the default settings into the data
# directory the module reads, the programs into /usr/bin. `DESTDIR=... cmake --install`
# puts the same tree under another root.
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
install(TARGETS sigforge rulepack regexfold dictdump mnemolist hdbtool updwarden iniblend
  RUNTIME DESTINATION /usr/bin COMPONENT vexa)

# module.ini is the administrator's: `cmake --install` writes the defaults there only
# when there is none yet. The package leaves this component out and its postinst
# does the same.
install(CODE "
  set(_ini \"\$ENV{DESTDIR}${VEXA_DATA_DIR}/module.ini\")
  if(NOT EXISTS \"\${_ini}\")
    file(INSTALL DESTINATION \"${VEXA_DATA_DIR}\" TYPE FILE
         RENAME module.ini FILES \"${VEXA_PACKAGING_DIR}/module.ini\")
  endif()" COMPONENT host_settings)
