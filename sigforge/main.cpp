// sigforge [output file [rules directory]]: compiles the rule sources into the rule
// database file that the module maps.
#include <chrono>
#include <iostream>
#include <string>

#include "sigforge/bin_writer.h"
#include "sigforge/hs_compiler.h"
#include "sigforge/report.h"
#include "sigforge/rules_database.h"
#include "formats/rules_v2_layout.h"
#include "sigforge/source_files.h"
#include "sigforge/text_format.h"
#include "sigforge/yaml_rules_file.h"

using namespace sigforge;

int main(int argc, char** argv) {
    Logger log(std::cerr);
    // The platform check runs before any compile and ends the run with exit code 2; failures to
    // read the rules or write the output give 1.
    if (const hs_error_t code = hs_valid_platform(); code != HS_SUCCESS) {
        std::cout << Format("Hyperscan ver. %s: %s\n", hs::Version().c_str(), hs::HsErrorText(code).c_str());
        return 2;
    }
    std::cout << Format("Hyperscan version: %s\n", hs::Version().c_str());
    // Installed before the rules database is built, so no compiled database is allocated under one
    // allocator and freed under another.
    hs::InstallAlignedDatabaseAllocator();

    const std::string output = argc > 1 ? argv[1] : RULES_V2_DEFAULT_FILE_NAME;
    const std::string directory = argc > 2 ? argv[2] : ".";

    YamlRulesFile file;
    if (auto error = YamlRulesFileParse(JoinPath(directory, "rules.yaml"), file)) {
        log.Print(error->message);
        return 1;
    }
    std::cout << SourcesSummary(file) << std::flush;

    const auto start = std::chrono::steady_clock::now();
    const auto db = NewRulesDatabase(file, directory);
    // Messages in Err do not stop the run: the output is still written, and from here the exit
    // code depends on GenBin alone.
    for (const auto& message : db->Err) log.Print(message);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);

    std::cout << BuildSummary(*db, elapsed);
    std::cout << DatabaseSummary(*db) << std::flush;

    // The size is logged before the error is looked at, so a failed write also prints a size line,
    // followed by its message and exit code 1.
    const auto [written, error] = GenBin(*db, output);
    log.Print(Format("Bin database v2 size %llu\n", static_cast<unsigned long long>(written)));
    if (error) {
        log.Print(error->message);
        return 1;
    }
    return 0;
}
