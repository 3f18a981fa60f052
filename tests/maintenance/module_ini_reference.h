// The module's way of reading module.ini, restated for the tests: pieces of
// at most 29,999 bytes as the C line reader gives them, the key before the
// first "=" (searched within 29,998 characters, stopping at a line end or a
// zero byte), both sides trimmed, a later line replacing an earlier key.
// iniblend's files are checked against it: a key it did not merge must read
// back exactly as before.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace iniblend::testing {

inline std::string moduleTrim(const std::string& s) {
    const char* ws = " \t\n\r\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

inline std::map<std::string, std::string> moduleRead(const std::string& path) {
    std::map<std::string, std::string> out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return out;
    static char line[30000];
    while (std::fgets(line, sizeof line, f)) {
        size_t eq = 0;
        bool found = false;
        for (; eq < 29998 && line[eq] != '\0' && line[eq] != '\n'; ++eq) {
            if (line[eq] == '=') {
                found = true;
                break;
            }
        }
        if (!found) continue;
        line[eq] = '\0';
        out[moduleTrim(line)] = moduleTrim(line + eq + 1);
    }
    std::fclose(f);
    return out;
}

}  // namespace iniblend::testing
