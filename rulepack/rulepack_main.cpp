// rulepack: builds the older rule storage files, their memory-map dumps and the per-script
// rule files, and prints rules white lists.
#include <cstdio>
#include <cstring>

#include "rulepack/build_commands.h"

namespace {

void print_usage(const char* program) {
    const char* name = program;
    // A path such as "/usr/bin/rulepack" is shown as "rulepack".
    if (const char* slash = strrchr(program, '/')) name = slash + 1;
    printf(
        "Usage:\n"
        "  %s mkbin\n\tcreate .rules file from sources\n"
        "  %s mkdump binfile dumpfile\n\tcreate dump for mmap from the preivous step .rules file\n"
        "  %s qtest dumpfile\n\tdumpfile quicktest\n"
        "  %s test dumpfile\n\tdumpfile more thorough integrity test\n"
        "  %s rwldump rules_whitelist_file\n\tdump rules whitelist file (v3, v4) content as yaml\n"
        "  %s mksbins rulesfile\n       create per script rules files",
        name, name, name, name, name, name);
}

}  // namespace

int main(int argc, char** argv) {
    // An empty command matches none of the names below and so leads to the usage text.
    const char* command = argc > 1 ? argv[1] : "";
    if (strcmp(command, "mkbin") == 0 && argc >= 2) return build_rules_bin();
    // argc counts the program and the command too, so two operands need at least 4; further
    // arguments are ignored.
    if (strcmp(command, "mkdump") == 0 && argc >= 4) return mk_mmap_dumpfile(argv[2], argv[3]);
    // qtest and test share one function, and the flag selects the thorough pass.
    if (strcmp(command, "qtest") == 0 && argc >= 3) return test_mmap_dumpfile(argv[2], false);
    if (strcmp(command, "test") == 0 && argc >= 3) return test_mmap_dumpfile(argv[2], true);
    if (strcmp(command, "rwldump") == 0 && argc >= 3) return dump_rules_whitelist(argv[2]);
    if (strcmp(command, "mksbins") == 0 && argc >= 3) return build_script_storages(argv[2]);
    // Also reached by a known command with too few operands: "rulepack mkdump a" has argc 3,
    // prints the usage and returns 0.
    print_usage(argc > 0 ? argv[0] : "rulepack");
    return 0;
}
