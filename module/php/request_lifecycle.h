// Request start and request end of the module.
#pragma once

#include "module/php/php_compat.h"

zend_result request_startup(int type, int module_number);
zend_result request_shutdown(int type, int module_number);

// The start-up report, once per process.
void send_startup_report();
