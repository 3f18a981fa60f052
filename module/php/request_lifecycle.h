// Request start and request end of the module.
#pragma once

#include "module/php/php_compat.h"

zend_result request_startup(int type, int module_number);
// PHP's post-deactivation step: after the executor, when no user code can run any more.
zend_result request_shutdown();

// The start-up report, once per process.
void send_startup_report();
