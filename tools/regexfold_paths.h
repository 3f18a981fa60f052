#pragma once
// Fixed paths of regexfold: the administrator's expression list and the compiled pattern
// that the module loads as its administrator regex.
#define REGEXFOLD_INPUT_PATH "/etc/sysconfig/zentrix/malware-filters-admin-conf/tv-combined.txt"
#define REGEXFOLD_OUTPUT_PATH "/usr/share/vexa-php-opts/tv-combined-compiled"
