// libFuzzer target: path, write-text and suffix-set predicates on arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/path_text.h"
#include "engine/suffix_set.h"
#include "engine/write_text_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Keeps embedded zero bytes, since the first two predicates take a length; the path functions
    // below take terminated strings.
    std::string text(reinterpret_cast<const char*>(data), size);
    sql_is_write_statement(text.data(), text.size());
    looks_obfuscated(text.data(), text.size());

    std::string terminated = text.c_str();  // up to the first zero byte
    size_t split = terminated.size() / 2;
    std::string base = terminated.substr(0, split);
    std::string path = terminated.substr(split);
    char out[kPathBufferSize];
    // On success the result and its terminator must both fit, so a length equal to the buffer size
    // is already a failure.
    if (path_normalize(terminated.c_str(), out) && strlen(out) >= kPathBufferSize) __builtin_trap();
    // So small that ordinary inputs reach the size limit of the join.
    char small[17];
    if (path_join(path.c_str(), base.c_str(), small, sizeof small) && strlen(small) >= sizeof small)
        __builtin_trap();

    // Entries are the input's lines; every entry must then match a text ending with it.
    SuffixSet set{};
    suffix_set_init(&set, 64, nullptr);
    size_t start = 0;
    // The comparison includes the end, so an empty input or a trailing newline still offers an
    // empty entry.
    while (start <= terminated.size()) {
        size_t end = terminated.find('\n', start);
        if (end == std::string::npos) end = terminated.size();
        suffix_set_insert(&set, terminated.data() + start, static_cast<uint32_t>(end - start));
        start = end + 1;
    }
    for (uint32_t i = 0; i < set.count; ++i) {
        std::string entry(suffix_set_item(&set, i));
        // Items are stored back to front, a.php as php.a, so each is reversed again before it
        // becomes the end of the probe.
        std::string probe = "/x" + std::string(entry.rbegin(), entry.rend());
        if (suffix_set_match(&set, probe.data(), static_cast<uint32_t>(probe.size())) < 0) __builtin_trap();
    }
    suffix_set_free(&set);
    return 0;
}
