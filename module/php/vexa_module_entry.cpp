// The module entry record of vexa.so: the engine finds it through get_module. The
// engine API number and build id come from the headers of the PHP it is built against
// (STANDARD_MODULE_HEADER_EX, STANDARD_MODULE_PROPERTIES), or PHP refuses the module.
#include "module/php/vexa_module_entry.h"

#include "module/php/module_info.h"
#include "module/php/module_lifecycle.h"
#include "module/php/php_compat.h"
#include "module/php/request_lifecycle.h"

namespace {

// Optional: these only make the engine start those extensions first when present.
const zend_module_dep kVexaDependencies[] = {ZEND_MOD_OPTIONAL("Zend OPcache") ZEND_MOD_OPTIONAL(
    "apc") ZEND_MOD_OPTIONAL("eAccelerator") ZEND_MOD_OPTIONAL("ionCube Loader") ZEND_MOD_END};

const zend_function_entry kVexaFunctions[] = {PHP_FE_END};

}  // namespace

zend_module_entry vexa_module_entry = {STANDARD_MODULE_HEADER_EX,
                                       nullptr,  // ini entries: registered by module_startup
                                       kVexaDependencies,
                                       kVexaModuleName,
                                       kVexaFunctions,
                                       module_startup,
                                       module_shutdown,
                                       request_startup,
                                       nullptr,  // request end: the post-deactivation step below
                                       module_info,
                                       kVexaModuleVersion,
                                       NO_MODULE_GLOBALS,
                                       request_shutdown,
                                       STANDARD_MODULE_PROPERTIES_EX};

extern "C" {
ZEND_GET_MODULE(vexa)
}
