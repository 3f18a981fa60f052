// Module start and end, and the request-time engine hooks' removal that module end and
// request start share.
#pragma once

#include "module/php/php_compat.h"

zend_result module_startup(int type, int module_number);
zend_result module_shutdown(int type, int module_number);

// Removes the request-time engine hooks and closes the hash database when installed.
void request_hooks_remove();
