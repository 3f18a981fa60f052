// Shared helpers of the compiler's tests: fixture paths, temporary directories, running
// the real program.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sigforge/hs_compiler.h"
#include "sigforge/rules_database.h"
#include "sigforge/yaml_rules_file.h"
#include "tests/support/temp_dir.h"

namespace sigforge::testing {

// The result is absolute only when VEXA_SOURCE_DIR is. That matters for a path handed to
// RunProgram, whose child changes directory before it starts the program.
inline std::string Fixture(const std::string& name) {
    return std::string(VEXA_SOURCE_DIR) + "/tests/fixtures/sigforge/" + name;
}

inline std::string Program() {
    return std::string(VEXA_BIN_DIR) + "/sigforge";
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces existing content. The temporary stream closes at the end of the statement, so the
// content can be read back at once; a failed write goes unreported.
inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

using test_support::TempDir;

// A status of -1 means that no exit code was collected, for instance because a signal ended the
// program.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with `args` in `cwd`, collecting both output streams.
inline RunResult RunProgram(const std::vector<std::string>& args, const std::string& cwd,
                            const std::string& preload = "") {
    // Output goes to files and not pipes, so the child can write any amount while the parent just
    // waits; a full pipe that nobody drains would block both.
    TempDir capture;
    const std::string out_path = capture.path("out");
    const std::string err_path = capture.path("err");
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the chdir, so both names resolve against the parent's directory.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Status 127 stands for a failed chdir or exec. _exit skips the exit handlers and buffered
        // output that the fork copied from the test process.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        if (!preload.empty()) {
            ::setenv("LD_PRELOAD", preload.c_str(), 1);
            // Under AddressSanitizer the preloaded stand-in comes before its runtime.
            ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        }
        // These pointers borrow from program and args, which must stay alive until execv; the
        // closing null marks the end of the list.
        std::vector<char*> argv;
        const std::string program = Program();
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    RunResult result;
    // An exit code of 2 gives 2, a crash by signal gives -1.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    return result;
}

// The rules database of a fixture directory, built in process.
inline std::unique_ptr<RulesDatabase> BuildFixture(const std::string& name) {
    hs::InstallAlignedDatabaseAllocator();
    YamlRulesFile file;
    // A parse error is reduced to null and its message dropped, so callers must check the pointer
    // before using it.
    if (YamlRulesFileParse(Fixture(name) + "/rules.yaml", file)) return nullptr;
    return NewRulesDatabase(file, Fixture(name));
}

}  // namespace sigforge::testing
