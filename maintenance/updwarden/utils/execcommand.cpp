/*
 * Runs an external program without a shell and gathers what it prints under a time limit. lookPath
 * turns the name into a file, which ExecCommand spawns with its output on a pipe; the pipe is read
 * until it closes or time runs out, then the child is reaped and finish turns its wait status into
 * the error. Reading comes before waiting, since a child blocked on a full pipe would not exit.
 */
#include "maintenance/updwarden/utils/execcommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "maintenance/common/text.h"

extern char** environ;

namespace updwarden::utils {

using vexa::maint::errnoText;
using vexa::maint::Result;

namespace {

// After the group is killed, output still in the pipe is read for at most this long.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

// An execute bit for owner, group or others is enough, so a true result does not prove that this
// user may run the file.
bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string exitText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        return "signal: " + vexa::maint::toLower(name ? name : "unknown");
    }
    return "exit status unknown";
}

// Moves the output out of the caller's object, which must not be used afterwards. Text gathered
// before a failure stays beside the error; exit code 3, for instance, gives "exit status 3".
CommandOutput finish(CommandOutput& result, int status) {
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result.err = Error::make(exitText(status));
    return std::move(result);
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return {name, {}};
        int e = errno == 0 ? EACCES : errno;
        return {{}, Error::make("exec: " + vexa::maint::quote(name) + ": " + errnoText(e))};
    }
    const char* path = std::getenv("PATH");
    for (const std::string& dir : vexa::maint::splitAll(path ? path : "", ':')) {
        // An empty entry would mean the working directory: never run a program from there.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + name;
        if (isExecutableFile(candidate)) return {candidate, {}};
    }
    return {{}, Error::make("exec: " + vexa::maint::quote(name) + ": executable file not found in $PATH")};
}

CommandOutput ExecCommandWithTimeout::ExecCommand(const std::string& name,
                                                  const std::vector<std::string>& args) {
    CommandOutput result;
    Result<std::string> program = lookPath(name);
    if (program.err) {
        result.err = program.err;
        return result;
    }
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        result.err = Error::make("pipe: " + errnoText(errno));
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies on 1 and 2 lose the close-on-exec flag and stay open in the program, while the
    // pipe's own descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own process group, so the time-out ends whatever the tool started too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence errnoText(rc) below and not errno. The
    // program sees the name as given in argv[0], not the resolved path.
    int rc = ::posix_spawn(&pid, program.value.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        result.err = Error::make("fork/exec " + program.value + ": " + errnoText(rc));
        return result;
    }

    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout_;
    bool killed = false;
    char buf[8192];
    for (;;) {
        // Cut to whole milliseconds, so a rest of 0.4 ms counts as time up. The first time up
        // kills the group and opens the drain period; the second ends the loop.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            if (killed) break;
            ::kill(-pid, SIGKILL);
            killed = true;
            deadline = Clock::now() + kDrainAfterKill;
            continue;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        ssize_t got = ::read(pipefd[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Zero means that every holder of the write end has closed it, which is why the parent
        // closes its own copy right after the spawn.
        if (got <= 0) break;
        result.output.append(buf, static_cast<size_t>(got));
    }
    ::close(pipefd[0]);
    int status = 0;
    // A program can close its output and keep running: the limit covers its exit too.
    auto pause = std::chrono::milliseconds(1);
    while (!killed) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return finish(result, status);
        if (done < 0 && errno != EINTR) break;
        if (Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
        // The pause doubles up to its cap (1, 2, 4, 8, 16, 32, 50 ms), so a quick exit is noticed
        // soon and a slow one costs few wake-ups.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    // A killed child still has to be reaped or it would stay a zombie; a signal that interrupts
    // the wait just restarts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return finish(result, status);
}

}  // namespace updwarden::utils
