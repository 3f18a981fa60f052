/*
 * Runs small shell scripts through ExecCommandWithTimeout and checks the returned error and
 * output. A test writes a script into its own temporary directory, points PATH there so the lookup
 * finds it, and runs it under a limit of 10 seconds or, to force a time-out, 300 milliseconds. A
 * failed run still hands back what was printed before the end. PATH belongs to the whole process,
 * so the fixture saves and restores it.
 */
#include "maintenance/updwarden/utils/execcommand.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "maintenance/common/files.h"
#include "tests/maintenance/test_util.h"

namespace updwarden::utils {
namespace {

using namespace std::chrono;
using vexa::maint::testing::TempDir;

class ExecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* p = std::getenv("PATH");
        savedPath_ = p ? p : "";
    }
    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }
    // Puts the shell line in front of the body and sets the execute bits, without which the lookup
    // passes the file over, as the notexec case shows.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir_.write(name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    TempDir dir_;
    std::string savedPath_;
};

TEST_F(ExecTest, PassesArgumentsUnchangedAndInterleavesBothStreams) {
    // PATH will hold only the test directory, so the script keeps to commands built into the
    // shell. printf repeats its format for each argument, so the bars show where one argument
    // ends.
    script("tool", "printf '%s|' \"$@\"; echo err >&2; echo out\n");
    ::setenv("PATH", dir_.path().c_str(), 1);
    ExecCommandWithTimeout exec(seconds(10));
    // A shell in between would expand or split these; they must arrive as four plain arguments.
    // The output also shows err before out, the order of writing across both streams.
    auto r = exec.ExecCommand("tool", {"--showformat=${Version}", "a b", "$(id)", "*"});
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.output, "--showformat=${Version}|a b|$(id)|*|err\nout\n");
}

TEST_F(ExecTest, NonZeroStatusAndMissingProgram) {
    script("fails", "echo partial; exit 100\n");
    ::setenv("PATH", (std::string("relative:") + dir_.path()).c_str(), 1);
    ExecCommandWithTimeout exec(seconds(10));
    auto r = exec.ExecCommand("fails", {});
    EXPECT_EQ(r.err.message(), "exit status 100");
    EXPECT_EQ(r.output, "partial\n");
    EXPECT_EQ(exec.ExecCommand("absent-tool", {}).err.message(),
              "exec: \"absent-tool\": executable file not found in $PATH");
    // Mode 0644 leaves the file without execute permission, and it must be reported just like a
    // missing one.
    vexa::maint::writeFile(dir_.path("notexec"), "#!/bin/sh\n", 0644);
    EXPECT_EQ(exec.ExecCommand("notexec", {}).err.message(),
              "exec: \"notexec\": executable file not found in $PATH");
}

TEST_F(ExecTest, TimeOutKillsTheWholeProcessGroup) {
    std::string pidFile = dir_.path("grandchild.pid");
    // The script starts a child and waits for it, so killing the shell alone would leave the sleep
    // running. Here PATH also needs the system directories, since sleep is a separate program.
    script("hangs", "sleep 30 & echo $! > " + pidFile + "\necho started\nwait\n");
    ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
    ExecCommandWithTimeout exec(milliseconds(300));
    auto start = steady_clock::now();
    auto r = exec.ExecCommand("hangs", {});
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_EQ(r.err.message(), "signal: killed");
    EXPECT_EQ(r.output, "started\n");
    // The script writes this file before it prints started, so the checked output means the number
    // is there.
    pid_t grandchild = std::stoi(vexa::maint::testing::readAll(pidFile));
    // The background child went down with the group (reaped by init, so allow a moment).
    bool gone = false;
    // Fifty tries 20 ms apart give the child about one second to vanish.
    for (int i = 0; i < 50 && !gone; ++i) {
        std::string stat = vexa::maint::testing::readAll("/proc/" + std::to_string(grandchild) + "/stat");
        // A zombie waiting for its new parent to reap it counts as ended.
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!gone) ::usleep(20000);
    }
    EXPECT_TRUE(gone);
}

TEST_F(ExecTest, TimeOutAlsoEndsAProgramThatClosedItsOutput) {
    // Output closed early must not turn the limit into a wait for the program's own end.
    script("quiet", "echo before\nexec >/dev/null 2>&1\nsleep 30\n");
    ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
    ExecCommandWithTimeout exec(milliseconds(300));
    auto start = steady_clock::now();
    auto r = exec.ExecCommand("quiet", {});
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_EQ(r.err.message(), "signal: killed");
    EXPECT_EQ(r.output, "before\n");
}

TEST_F(ExecTest, AbsolutePathRunsWithoutLookup) {
    // With an empty PATH only the path itself can lead to the script, and echo needs no lookup.
    std::string path = script("direct", "echo direct\n");
    ::setenv("PATH", "", 1);
    ExecCommandWithTimeout exec(seconds(10));
    auto r = exec.ExecCommand(path, {});
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.output, "direct\n");
}

}  // namespace
}  // namespace updwarden::utils
