// iniblend: merges new default settings into the administrator's module.ini
// (update mode) or reports where that file differs from the defaults.
#include <iostream>
#include <string>
#include <vector>

#include "maintenance/iniblend/merge.h"
#include "maintenance/iniblend/os.h"
#include "maintenance/iniblend/sentry.h"

namespace {

std::string baseName(const char* path) {
    std::string p = path ? path : "iniblend";
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Status 1 on any read, parse or write failure, with the file as it was.
int runUpdateMode(const iniblend::arguments& a) {
    auto merged = iniblend::runUpdate(a.oldPath, a.curPath, a.newPath, a.isRemoveKeys);
    if (merged.err) return 1;
    if (iniblend::saveIni(merged.value, a.curPath, a.isPrettyFormat)) return 1;
    return 0;
}

// Never fails: reporting problems only lose the report.
int runReportMode(const std::string& program, const iniblend::arguments& a) {
    auto wrapper = iniblend::NewSentryWrapper(program, a.sentryDSN);
    if (wrapper.err) return 0;
    auto difs = iniblend::runCheckAndReport(a.oldPath, a.curPath);
    if (!difs.empty()) wrapper.value->Messagef("Configs differ: {}", iniblend::describeDifferences(difs));
    wrapper.value->Flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = baseName(argc > 0 ? argv[0] : nullptr);
    iniblend::arguments a;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (iniblend::parseFlags(program, args, a, std::cerr)) {
        case vexa::maint::ParseOutcome::error:
            return 2;
        case vexa::maint::ParseOutcome::help:
            return 0;
        case vexa::maint::ParseOutcome::ok:
            break;
    }
    // The system is identified once at start (saying so when it cannot be).
    (void)iniblend::osInfo();
    return a.isUpdate ? runUpdateMode(a) : runReportMode(program, a);
}
