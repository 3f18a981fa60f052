// The engine hooks: the observer that feeds the call ring with user calls and with the
// internal calls that no stub enters, or the pass-through execute function when there is
// no observer (module start), and the compile-file, compile-string, internal-execute (only
// without the observer) and execute hooks of the first request with rules.
#pragma once

#include "module/php/php_compat.h"

// 1 when the text names an ionCube or SourceGuardian loader (any ASCII case).
int is_loader_name(const char* text);
// 1 when a loaded Zend extension or module is such a loader.
int loader_is_loaded();

// Registers the observer (module start only); 1 when registered.
int observer_register();
int observer_active();
// Re-reads the conditions under which observed user calls enter the ring (request start).
void observer_ring_update();

// Calls an internal PHP function (its own handler, bound or not) for the module's own
// purpose (reading a curl handle's URL): the call is none of the script's, so it is not
// judged, enters neither the call ring nor the call trace and changes nothing that the
// script's later calls of the function do.
void engine_call_unrecorded(zend_function* function, zval* return_value, uint32_t count, zval* params);

void execute_passthrough_install();
void execute_passthrough_remove();

// Places the request hooks (the execute hook only when asked) and takes them away again.
void engine_hooks_install(int with_execute_hook);
void engine_hooks_remove();
