// The SIGSEGV handler in real crashes: a forked child installs it and faults, inside or
// outside a stripped library that stands in for the module; the fake agent or the event
// file shows what the child reported, and the wait status shows how it ended.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <csignal>
#include <string>
#include <vector>

#include "module/crash_recognizer.h"
#include "module/event_outputs.h"
#include "module/module_settings.h"
#include "module/recognizer_report.h"
#include "module/socket_client.h"
#include "tests/module/crash_site.h"
#include "tests/module/reporting_fixture.h"
#include "tests/module/sendinfo_frames.h"

// Outside the library's range; extern "C" so its frame has a plain name.
extern "C" __attribute__((noinline, no_sanitize("null"))) void crash_test_null_write() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

namespace {

void crash_from_library_callback() {
    crash_site_call(crash_test_null_write);
}

void crash_60_frames_deep() {
    crash_site_recurse(60);
}

void crash_in_test_binary() {
    crash_test_null_write();
}

// The faults the tests expect to end the child are not worth a core file.
void quiet_child() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0);
}

// Runs body in a child and gives its wait status; a body that returns exits with 4.
int run_child(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        quiet_child();
        body();
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Runs crash in a child whose SIGSEGV action is the default one, with the handler
// installed for the library's range.
int crash_in_child(void (*crash)(), const char* script, const char* client) {
    return run_child([&] {
        signal(SIGSEGV, SIG_DFL);
        recognizer_request()->client_address = client;
        if (crash_handler_install(script) != 1) _exit(3);
        crash();
    });
}

bool died_by_segv(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

// The frame names of a "backtrace=" entry.
std::vector<std::string> backtrace_frames(const std::string& entry) {
    std::vector<std::string> out;
    size_t pos = entry.find('=') + 1;
    for (size_t bar; (bar = entry.find('|', pos)) != std::string::npos; pos = bar + 1)
        out.push_back(entry.substr(pos, bar - pos));
    return out;
}

std::string entry_with_prefix(const std::vector<std::string>& env, const std::string& prefix) {
    for (const std::string& e : env)
        if (e.rfind(prefix, 0) == 0) return e;
    return "";
}

class CrashRecognizer : public ReportingTest {
  protected:
    void SetUp() override {
        ReportingTest::SetUp();
        saved_range = crash_module_range();
        crash_module_range_set(code_range_of(crash_site_code()));
        *module_settings() = ModuleSettings{};
        module_settings_start_values(module_settings());
        recognizer_set_php_version("8.4.11");
    }
    void TearDown() override {
        crash_module_range_set(saved_range);
        ReportingTest::TearDown();
    }
    CodeRange saved_range{};
};

TEST_F(CrashRecognizer, TheLibraryRangeHoldsItsCodeAndNotTheTestBinary) {
    CodeRange lib = code_range_of(crash_site_code());
    ASSERT_LT(lib.begin, lib.end);
    EXPECT_TRUE(code_range_holds(lib, reinterpret_cast<uintptr_t>(crash_site_code())));
    EXPECT_FALSE(code_range_holds(lib, reinterpret_cast<uintptr_t>(&crash_test_null_write)));
    CodeRange own = code_range_of(reinterpret_cast<const void*>(&crash_test_null_write));
    EXPECT_TRUE(code_range_holds(own, reinterpret_cast<uintptr_t>(&crash_test_null_write)));
    EXPECT_EQ(code_range_of(nullptr).begin, code_range_of(nullptr).end);
}

TEST_F(CrashRecognizer, OneCrashFrameWhenAModuleFrameIsInTheStackThenThePreviousAction) {
    struct Case {
        const char* what;
        void (*crash)();
        bool reported;
        std::vector<std::string> frames_in_order;  // consecutive frames the backtrace holds
    };
    const Case cases[] = {
        // The faulting function has no exported name: the stripped library gives none.
        {"fault inside the module", crash_site_null_write, true, {"*", "crash_site_null_write"}},
        {"fault in a function the module called",
         crash_from_library_callback,
         true,
         {"crash_test_null_write", "crash_site_call"}},
        {"fault with no module frame", crash_in_test_binary, false, {}},
    };
    std::string sock = dir + "/agent.sock";
    FakeAgent agent(sock);
    agent.start();
    event_output_choose(("sock:" + sock).c_str(), nullptr);
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int status = crash_in_child(c.crash, "/www/site/index.php", "203.0.113.9, 10.0.0.1");
        EXPECT_TRUE(died_by_segv(status)) << "wait status " << status;

        // The marker arrives after anything the child sent: exactly one frame before it
        // when reported, none when not.
        auto marker = frame_of("marker");
        int slot = -1;
        ASSERT_EQ(send_once_to_socket(&slot, marker.data(), marker.size(), sock.c_str(), 0, 0),
                  static_cast<long>(marker.size()));
        std::vector<std::string> frames = agent.frames(seen + (c.reported ? 2 : 1));
        ASSERT_EQ(frames.size(), seen + (c.reported ? 2 : 1));
        EXPECT_EQ(frames.back(), "marker");
        if (c.reported) {
            SendInfoPtr info = unpack_payload(frames[seen]);
            ASSERT_NE(info, nullptr);
            EXPECT_STREQ(info->ip, "203.0.113.9");
            EXPECT_EQ(info->tavrin->version, 3u);
            EXPECT_EQ(info->tavrin->recognizer_id, 6u);
            EXPECT_EQ(info->tavrin->recognizer_sub_id, 0u);
            EXPECT_STREQ(info->tavrin->recognizer_name, "Segfault recognizer");
            EXPECT_STREQ(info->tavrin->script, "/www/site/index.php");
            EXPECT_EQ(info->env_meta, nullptr) << "use_application_id is off";
            std::vector<std::string> env = env_of(info.get());
            ASSERT_GE(env.size(), 3u);
            EXPECT_EQ(env[env.size() - 2], "PHPE_PHP_VERSION=8.4.11");
            EXPECT_EQ(env.back(), "segfault=1");
            std::vector<std::string> names = backtrace_frames(env[env.size() - 3]);
            ASSERT_FALSE(names.empty()) << env[env.size() - 3];
            // The report's own frame is skipped: the walk starts at the handler.
            EXPECT_NE(names[0].find("segfault_handler"), std::string::npos) << names[0];
            auto at =
                std::search(names.begin(), names.end(), c.frames_in_order.begin(), c.frames_in_order.end());
            EXPECT_NE(at, names.end()) << env[env.size() - 3];
        }
        seen = frames.size();
    }
}

TEST_F(CrashRecognizer, ADeepStackListsFortyNineFramesAndAnEmptyScriptIsNoScript) {
    std::string log = use_event_file();
    int status = crash_in_child(crash_60_frames_deep, "", nullptr);
    EXPECT_TRUE(died_by_segv(status)) << "wait status " << status;
    std::vector<std::string> frames = frames_in(log);
    ASSERT_EQ(frames.size(), 1u);
    SendInfoPtr info = unpack_payload(frames[0]);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->tavrin->script, "[no script]");
    EXPECT_STREQ(info->ip, "127.0.0.1");
    std::string backtrace = entry_with_prefix(env_of(info.get()), "backtrace=");
    std::vector<std::string> names = backtrace_frames(backtrace);
    EXPECT_EQ(names.size(), 49u) << backtrace;
    EXPECT_EQ(std::count(names.begin(), names.end(), "crash_site_recurse"), 46) << backtrace;
}

TEST_F(CrashRecognizer, ApplicationIdsGoWithTheReportWhenUsed) {
    std::string log = use_event_file();
    module_settings()->use_application_id = 1;
    ApplicationIds saved = *module_application_ids();
    char app[] = "app-42", instance[] = "inst-7";
    *module_application_ids() = ApplicationIds{app, instance};
    int status = crash_in_child(crash_site_null_write, "/www/a.php", nullptr);
    *module_application_ids() = saved;
    EXPECT_TRUE(died_by_segv(status));
    std::vector<std::string> frames = frames_in(log);
    ASSERT_EQ(frames.size(), 1u);
    SendInfoPtr info = unpack_payload(frames[0]);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->env_meta, nullptr);
    EXPECT_STREQ(info->env_meta->app_id, "app-42");
    EXPECT_STREQ(info->env_meta->instance_uid, "inst-7");
}

TEST_F(CrashRecognizer, APreviousHandlerRunsAfterTheReport) {
    std::string log = use_event_file();
    int status = run_child([] {
        struct sigaction before {};
        before.sa_handler = [](int) { _exit(42); };
        sigemptyset(&before.sa_mask);
        sigaction(SIGSEGV, &before, nullptr);
        if (crash_handler_install("/www/p.php") != 1) _exit(3);
        crash_site_null_write();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "wait status " << status;
    EXPECT_EQ(frames_in(log).size(), 1u);
}

// Install and remove change the process's signal state; each case checks it is put back.
TEST_F(CrashRecognizer, InstallAndRemoveRestoreTheActionAndTheAlternateStack) {
    struct sigaction original;
    sigaction(SIGSEGV, nullptr, &original);
    stack_t original_stack;
    sigaltstack(nullptr, &original_stack);

    struct sigaction mine {};
    mine.sa_handler = [](int) {};
    sigemptyset(&mine.sa_mask);
    sigaction(SIGSEGV, &mine, nullptr);

    // Installed twice without a removal between: the first action stays the one to restore.
    ASSERT_EQ(crash_handler_install("/www/a.php"), 1);
    ASSERT_EQ(crash_handler_install("/www/b.php"), 1);
    EXPECT_EQ(crash_handler_installed(), 1);
    struct sigaction now;
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_sigaction, &segfault_handler);
    EXPECT_NE(now.sa_flags & SA_ONSTACK, 0);
    EXPECT_NE(sigismember(&now.sa_mask, SIGSEGV), 0);
    stack_t stack;
    sigaltstack(nullptr, &stack);
    EXPECT_EQ(stack.ss_size, kCrashAltStackSize);
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);

    crash_handler_remove();
    EXPECT_EQ(crash_handler_installed(), 0);
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    sigaltstack(nullptr, &stack);
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, original_stack.ss_flags & SS_DISABLE);
    EXPECT_EQ(stack.ss_sp, original_stack.ss_sp);
    crash_handler_remove();  // a second removal changes nothing
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);

    // Module end frees the stack; a later install takes a new one.
    ASSERT_EQ(crash_handler_install("/www/a.php"), 1);
    crash_handler_release();
    EXPECT_EQ(crash_handler_installed(), 0);
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    ASSERT_EQ(crash_handler_install("/www/a.php"), 1);
    crash_handler_release();

    // An ignored SIGSEGV stays ignored: no handler, no stack.
    signal(SIGSEGV, SIG_IGN);
    EXPECT_EQ(crash_handler_install("/www/c.php"), 0);
    EXPECT_EQ(crash_handler_installed(), 0);
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaltstack(nullptr, &stack);
    EXPECT_EQ(stack.ss_sp, original_stack.ss_sp);

    sigaction(SIGSEGV, &original, nullptr);
}

TEST_F(CrashRecognizer, ASignalSentWithoutAFaultIsReportedOnceAndTheHandlerIsGone) {
    std::string log = use_event_file();
    int status = run_child([] {
        signal(SIGSEGV, SIG_DFL);
        if (crash_handler_install("/www/k.php") != 1) _exit(3);
        // Sent from inside the module's code: the walk passes the library's frame.
        crash_site_call([] { raise(SIGSEGV); });
        // The handler put the default action back: the second signal ends the process.
        raise(SIGSEGV);
    });
    EXPECT_TRUE(died_by_segv(status)) << "wait status " << status;
    EXPECT_EQ(frames_in(log).size(), 1u);
}

}  // namespace
