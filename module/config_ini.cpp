/*
 * Reads a settings file of key=value lines into one map and turns the stored texts into switches,
 * numbers and sizes. config_load empties the map and passes each line to put_line, which trims
 * both sides and stores them; config_get then hands out pointers into that map. Such a pointer is
 * good only until the next config_load or config_free. The value converters work on the text alone
 * and accept null, so the result of config_get can go straight into them.
 */
#include "module/config_ini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/text_helpers.h"
#include "shared-storage/string_map.h"

namespace {

StrMap g_settings_map{};

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Optional sign and decimal digits from the start; saturates at the int64 bounds.
int64_t leading_number(const char* value) {
    if (value == nullptr) return 0;
    const char* p = value;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                              : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Compares before multiplying, so the product cannot wrap. With the positive limit and
        // 922337203685477580 read so far, a 7 still fits exactly while an 8 gives the limit, and
        // further digits keep it there.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) return static_cast<int64_t>(magnitude);
    // A magnitude of 2^63 has no positive int64 form to negate, so the minimum is returned
    // directly.
    return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

void put_line(char* line) {
    // The last index fgets can fill with a character, so an "=" there is still found by the test
    // after the loop.
    size_t scan_limit = kConfigLineSize - 2;  // 29,998 characters
    size_t i = 0;
    while (i < scan_limit && line[i] != '\0' && line[i] != '\n' && line[i] != '=') ++i;
    if (line[i] != '=') return;
    line[i] = '\0';
    char* key = trim_dup(line);
    char* value = trim_dup(line + i + 1);
    if (key != nullptr && value != nullptr) {
        // A later line for the same key replaces the earlier value, whatever its length.
        strmap_remove(&g_settings_map, key);
        strmap_put(&g_settings_map, key, value, strlen(value) + 1);
    }
    free(key);
    free(value);
}

}  // namespace

void config_load(const char* path) {
    // The previous reading's map is released here: its texts are taken again from the new
    // map by every reader, and keeping each old map grew the process at every reload.
    config_free();
    FILE* file = path ? fopen(path, "re") : nullptr;
    if (file == nullptr) return;
    char* line = static_cast<char*>(malloc(kConfigLineSize));
    if (line != nullptr) {
        while (fgets(line, kConfigLineSize, file) != nullptr) put_line(line);
        free(line);
    }
    fclose(file);
}

const char* config_get(const char* key) {
    if (key == nullptr) return nullptr;
    return static_cast<const char*>(strmap_get(&g_settings_map, key));
}

void config_free() {
    strmap_free(&g_settings_map);
}

char* config_env_or_default(const char* name, const char* default_value) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') {
        const char* p = value;
        while (*p != '\0' && is_id_char(*p)) ++p;
        // A single character outside the set rejects the whole value: "a.b" falls through to the
        // default, which is not checked itself. The caller frees either copy.
        if (*p == '\0') return strdup(value);
    }
    if (default_value != nullptr && default_value[0] != '\0') return strdup(default_value);
    return nullptr;
}

int config_switch(const char* value, int absent) {
    if (value == nullptr) return absent;
    return ascii_casecmp(value, "on") == 0 || ascii_casecmp(value, "true") == 0 ? 1 : 0;
}

int32_t config_integer(const char* value) {
    int64_t n = leading_number(value);
    if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(n);
}

int64_t config_size(const char* value) {
    if (value == nullptr) return 0;
    int64_t multiplier = strchr(value, 'g')   ? 1073741824
                         : strchr(value, 'k') ? 1024
                         : strchr(value, 'm') ? 1048576
                                              : 1;
    int64_t n = leading_number(value);
    int64_t result;
    // The multiplier is positive, so the sign of n tells which bound was passed: "9000000000g"
    // gives the int64 maximum.
    if (__builtin_mul_overflow(n, multiplier, &result))
        return n < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return result;
}

double config_real(const char* value) {
    return value ? strtod(value, nullptr) : 0.0;
}
