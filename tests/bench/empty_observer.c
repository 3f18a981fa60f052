/* The floor under any extension that records every user call: an observer whose begin
 * handler does nothing. Loaded beside plain PHP in scripts/bench-overhead.sh, it shows
 * what PHP's own observer dispatch costs, so vexa's cost above it can be told apart.
 * Built at benchmark time against the installed PHP by build_empty_observer.sh. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_observer.h"

static void empty_observer_begin(zend_execute_data *execute_data)
{
    (void)execute_data;
}

/* PHP asks once per function, at its first call; internal functions get no handler,
 * as an extension that records only user calls would answer. */
static zend_observer_fcall_handlers empty_observer_init(zend_execute_data *execute_data)
{
    zend_observer_fcall_handlers handlers = {NULL, NULL};
    if (execute_data->func->type == ZEND_USER_FUNCTION) handlers.begin = empty_observer_begin;
    return handlers;
}

static PHP_MINIT_FUNCTION(empty_observer)
{
    (void)type;
    (void)module_number;
    zend_observer_fcall_register(empty_observer_init);
    return SUCCESS;
}

zend_module_entry empty_observer_module_entry = {
    STANDARD_MODULE_HEADER,
    "empty_observer",
    NULL,
    PHP_MINIT(empty_observer),
    NULL,
    NULL,
    NULL,
    NULL,
    "1.0",
    STANDARD_MODULE_PROPERTIES,
};

ZEND_GET_MODULE(empty_observer)
