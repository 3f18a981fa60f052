// rwldump: a rules white-list file printed as YAML by the engine's white-list reader.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/rules_whitelist.h"
#include "rulepack/build_commands.h"
#include "shared-storage/string_map.h"

int dump_rules_whitelist(const char* path) {
    // The reader passes over a file it cannot open; here that is an error worth a status.
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        int error = errno;
        fprintf(stderr, "Can't read rules whitelist file %s (Errno:%d, %s)\n", path, error, strerror(error));
        return 1;
    }
    close(fd);
    StrMap map{};
    print_rules_whitelist(&map, path, STDOUT_FILENO);
    rules_whitelist_free(&map);
    return 0;
}
