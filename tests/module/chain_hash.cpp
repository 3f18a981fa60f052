// The call-chain hash of an event's names text, worked out with the xxHash library alone,
// so that end-to-end tests can check the module's LAST_HASH against a computation of its
// own. Usage: chain_hash NAMES ARGUMENT_COUNTS
//   NAMES            the event's names text, newest entry first ("i:fopen,u:Task::run,c:@eval")
//   ARGUMENT_COUNTS  one argument count per entry, in the same order ("2,1,1")
// Prints the chain hash as the module writes it (lower-case hexadecimal, no leading zeros).
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// "k:Class::name" or "k:name"; a pseudo call's name is hashed with its terminator.
uint64_t element_hash(const std::string& entry) {
    char kind = entry[0];
    std::string rest = entry.substr(2);
    std::string class_name;
    size_t colons = rest.find("::");
    if (colons != std::string::npos) {
        class_name = rest.substr(0, colons);
        rest = rest.substr(colons + 2);
    }
    uint64_t seed = class_name.empty() ? 0 : XXH3_64bits_withSeed(class_name.c_str(), class_name.size() + 1, 0);
    size_t length = rest.size() + (kind == 'c' ? 1 : 0);
    uint64_t e = XXH3_64bits_withSeed(rest.c_str(), length, seed);
    return e == 0 ? 1 : e;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: chain_hash NAMES ARGUMENT_COUNTS\n");
        return 2;
    }
    std::vector<std::string> names = split(argv[1], ',');
    std::vector<std::string> counts = split(argv[2], ',');
    if (names.size() != counts.size()) {
        fprintf(stderr, "chain_hash: %zu names, %zu argument counts\n", names.size(), counts.size());
        return 2;
    }
    uint64_t h = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() < 2 || names[i][1] != ':') {
            fprintf(stderr, "chain_hash: bad entry '%s'\n", names[i].c_str());
            return 2;
        }
        uint64_t count = strtoull(counts[i].c_str(), nullptr, 10);
        unsigned char bytes[16];
        uint64_t e = element_hash(names[i]);
        for (int b = 0; b < 8; ++b) {
            bytes[b] = static_cast<unsigned char>(count >> (8 * b));
            bytes[8 + b] = static_cast<unsigned char>(e >> (8 * b));
        }
        h = XXH3_64bits_withSeed(bytes, sizeof bytes, h);
        if (h == 0) h = 1;
    }
    printf("%llx\n", static_cast<unsigned long long>(h));
    return 0;
}
