// The module's table in PHP's configuration information (phpinfo(), php -i, php --ri).
#pragma once

#include "module/php/php_compat.h"

void module_info(zend_module_entry* entry);
