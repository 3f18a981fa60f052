// The start-up report: once per process, at the first successful rule load.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/report_strings.h"
#include "engine/server_vars.h"
#include "engine/text_helpers.h"
#include "module/event_messages.h"
#include "module/php/event_writer.h"
#include "module/php/module_state.h"
#include "module/php/request_lifecycle.h"

namespace {

constexpr size_t kEntrySize = 4096;

// The format must hold exactly one %s. snprintf returns the full length even when it cuts the
// text, so a 5000-character entry is passed on with length 4095.
void append(const char* format, const char* value) {
    char entry[kEntrySize];
    int n = snprintf(entry, sizeof entry, format, value);
    if (n <= 0) return;
    server_vars_append(entry,
                       static_cast<size_t>(n) < sizeof entry ? static_cast<size_t>(n) : sizeof entry - 1);
}

// A setting that is not registered counts as off. "On" matches by word in either case, "2" is on
// through atoi, and "off" or an empty value gives 0.
bool ini_is_on(const char* name) {
    zend_bool exists = 0;
    const char* value = zend_ini_string_ex(const_cast<char*>(name), strlen(name), 0, &exists);
    if (!exists || value == nullptr) return false;
    if (ascii_casecmp(value, "true") == 0 || ascii_casecmp(value, "yes") == 0 ||
        ascii_casecmp(value, "on") == 0)
        return true;
    return atoi(value) != 0;
}

void append_server_entries() {
    // With auto_globals_jit PHP fills $_SERVER only when it is asked for, so this call must come
    // before the array is read.
    zend_is_auto_global_str(ZEND_STRL("_SERVER"));
    zval* server = &PG(http_globals)[TRACK_VARS_SERVER];
    bool have_addr = false;
    bool have_signature = false;
    if (Z_TYPE_P(server) == IS_ARRAY) {
        zend_string* key;
        zval* value;
        ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(server), key, value) {
            // Integer keys come with a null string key.
            if (key == nullptr) continue;
            ZVAL_DEREF(value);
            if (Z_TYPE_P(value) != IS_STRING) continue;
            // Matches part of a key too: "X_SERVER_ADDR" is sent as PHPE_X_SERVER_ADDR and also
            // suppresses the default address below.
            bool addr = strstr(ZSTR_VAL(key), "SERVER_ADDR") != nullptr;
            bool signature = !addr && strstr(ZSTR_VAL(key), "SERVER_SIGNATURE") != nullptr;
            if (!addr && !signature) continue;
            have_addr |= addr;
            have_signature |= signature;
            char entry[kEntrySize];
            int n = snprintf(entry, sizeof entry, "PHPE_%s=%s", ZSTR_VAL(key), Z_STRVAL_P(value));
            if (n > 0)
                server_vars_append(
                    entry, static_cast<size_t>(n) < sizeof entry ? static_cast<size_t>(n) : sizeof entry - 1);
        }
        ZEND_HASH_FOREACH_END();
    }
    if (!have_addr) append("%s", "PHPE_SERVER_ADDR=127.0.0.1");
    if (!have_signature) append("%s", "PHPE_SERVER_SIGNATURE=no");
}

}  // namespace

// The order matters: the list is collected first, the PHPE_ entries are appended to it, the event
// is written while they are still there, and the list is freed last.
void send_startup_report() {
    ModuleState* state = module_state();
    // Set before any work, so the flag stays set whatever becomes of the report.
    state->startup_report_sent = 1;
    report_strings_clear();
    server_vars_collect();
    append("PHPE_ZEND_VERSION=%s", get_zend_version());
    append("PHPE_THREAD_SAFETY=%s", "Disabled");
    if (sapi_module.name != nullptr) append("PHPE_PHP_SAPI=%s", sapi_module.name);
    append("PHPE_VEXA_VERSION=%s", kModuleVersion);
    char uid[24];
    uid_t id = getuid();
    snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(id));
    append("PHPE_UID=%s", uid);
    // OPcache has a separate switch for the command line, so the SAPI name decides which setting
    // is read; a null name counts as not cli.
    bool cli = sapi_module.name != nullptr && strcmp(sapi_module.name, "cli") == 0;
    append("%s", ini_is_on(cli ? "opcache.enable_cli" : "opcache.enable") ? "PHPE_ZEND_OPCACHE=1"
                                                                          : "PHPE_ZEND_OPCACHE=0");
    append_server_entries();

    // Zeroes every field that is not assigned below.
    RecognizerResult result{};
    result.recognizer_id = kRecognizerInternal;
    result.description = "";
    result.recognizer_name = kInternalRecognizerName;
    write_event("vexa_report_only", "no file", "", 0, nullptr, result);
    server_vars_free();
}
