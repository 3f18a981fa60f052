// The module entry record of vexa.so: the engine finds it through get_module. The
// engine API number and build id come from the headers of the PHP it is built against
// (STANDARD_MODULE_HEADER_EX, STANDARD_MODULE_PROPERTIES), or PHP refuses the module.
#include "module/php/php_compat.h"

#include "module/php/vexa_module_entry.h"

namespace {

// The module adds no php.ini directives; it registers an empty list with the engine.
PHP_INI_BEGIN()
PHP_INI_END()

// Optional: these only make the engine start those extensions first when present.
const zend_module_dep kVexaDependencies[] = {ZEND_MOD_OPTIONAL("Zend OPcache") ZEND_MOD_OPTIONAL(
    "apc") ZEND_MOD_OPTIONAL("eAccelerator") ZEND_MOD_OPTIONAL("ionCube Loader") ZEND_MOD_END};

const zend_function_entry kVexaFunctions[] = {PHP_FE_END};

}  // namespace

zend_result module_startup(int type, int module_number) {
    zend_register_ini_entries_ex(ini_entries, module_number, type);
    return SUCCESS;
}

zend_result module_shutdown(int type, int module_number) {
    zend_unregister_ini_entries_ex(module_number, type);
    return SUCCESS;
}

zend_module_entry vexa_module_entry = {STANDARD_MODULE_HEADER_EX,
                                       nullptr,  // ini entries: registered by module_startup
                                       kVexaDependencies,
                                       kVexaModuleName,
                                       kVexaFunctions,
                                       module_startup,
                                       module_shutdown,
                                       nullptr,  // request start
                                       nullptr,  // request end
                                       nullptr,  // information table
                                       kVexaModuleVersion,
                                       STANDARD_MODULE_PROPERTIES};

extern "C" {
ZEND_GET_MODULE(vexa)
}
