// Process chain from /proc: the real one for a few standard-input cases, and a fake
// proc tree for loops and unreadable parents.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "module/process_chain.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr size_t kRoom = 4086;

// The expected command line, read without the code under test: /proc/<pid>/cmdline
// whole, the zero bytes between arguments turned into blanks, cut at 511 bytes.
std::string cmdline_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    std::string want = raw.substr(0, 511);
    // The loop stops before the last byte, normally the zero that ends the last argument, and
    // c_str() below cuts there. The 8 bytes of "sleep", zero, "5", zero become "sleep 5". An empty
    // file gives an empty string.
    for (size_t i = 0; i + 1 < want.size(); ++i)
        if (want[i] == '\0') want[i] = ' ';
    return want.c_str();
}

// Runs describe in a child with the given standard input; gives the chain text and the
// child's pid.
std::string describe_in_child(int stdin_fd, pid_t* child_out) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // Only the child's standard input is replaced; the test keeps its own.
        dup2(stdin_fd, 0);
        char text[kRoom];
        proc_chain_describe(text, sizeof text);
        ssize_t n = write(out[1], text, strlen(text));
        // _exit keeps the child from running the rest of the tests or the exit handlers copied
        // from the parent.
        _exit(n >= 0 ? 0 : 1);
    }
    // The read loop below sees the end of the pipe only when no write end is left open, this one
    // included.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    // Waiting comes after the pipe is drained, so a child with a long text cannot be stuck in
    // write.
    waitpid(pid, nullptr, 0);
    *child_out = pid;
    return text;
}

std::vector<std::string> entries_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        // Splitting at the full "};{" keeps semicolons inside a command line from ending an entry.
        // In "{A};{B}" the match is at 2, so the first entry is "{A}" and the next one starts at
        // 4.
        size_t end = text.find("};{", start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end + 1 - start));
        start = end + 2;
    }
    return out;
}

TEST(ProcessChain, StandardInputATerminalGivesOrdinaryEntriesUpToTheFirstProcess) {
    // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    pid_t child = 0;
    std::string text = describe_in_child(slave, &child);
    close(slave);
    close(master);
    std::vector<std::string> e = entries_of(text);
    ASSERT_GE(e.size(), 2u) << text;
    // The child is forked without exec, so its command line is the same as the test's.
    EXPECT_EQ(e[0], "{PID:" + std::to_string(child) + ";CMD:[" + cmdline_of(getpid()) + "]}");
    EXPECT_EQ(e[1], "{PID:" + std::to_string(getpid()) + ";CMD:[" + cmdline_of(getpid()) + "]}");
    // The ancestors' command lines are whatever ran the test (a CI runner's may hold " | " or
    // line breaks): each entry must be exactly that process's ordinary entry.
    for (size_t i = 2; i < e.size(); ++i) {
        // Five characters are the length of "{PID:", and stol stops at the semicolon after the
        // number.
        pid_t pid = static_cast<pid_t>(std::stol(e[i].substr(5)));
        EXPECT_EQ(e[i], "{PID:" + std::to_string(pid) + ";CMD:[" + cmdline_of(pid) + "]}");
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.back().rfind("{PID:1;", 0), 0u) << "the walk ends at the first process: " << e.back();
}

TEST(ProcessChain, StandardInputFromTheNullDevice) {
    int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(null_fd, &st), 0);
    pid_t child = 0;
    std::string text = describe_in_child(null_fd, &child);
    close(null_fd);
    std::vector<std::string> e = entries_of(text);
    ASSERT_GE(e.size(), 2u) << text;
    // Only the first entry describes the input, by the inode number that fstat gave for the same
    // descriptor.
    EXPECT_EQ(e[0], "{PID:" + std::to_string(child) + ";CMD:[" + cmdline_of(getpid()) +
                        " < FILE(INO:" + std::to_string(st.st_ino) + ")]}");
    EXPECT_EQ(e[1], "{PID:" + std::to_string(getpid()) + ";CMD:[" + cmdline_of(getpid()) + "]}");
    EXPECT_NE(text.back(), ';');
}

TEST(ProcessChain, PipeWrittenBySiblingNamesTheWriter) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t writer = fork();
    if (writer == 0) {
        // With the pipe copied to standard output and both original descriptors closed, descriptor
        // 1 is the writer's only hold on the pipe.
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execlp("sleep", "sleep", "5", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Closed before the reader is forked, so neither the test nor the reader holds the write end
    // and the writer alone does.
    close(p[1]);
    // Give exec a moment so the writer's command line is sleep's (up to 5 s on a loaded machine).
    for (int i = 0; i < 1000 && cmdline_of(writer) != "sleep 5"; ++i) usleep(5000);
    pid_t child = 0;
    std::string text = describe_in_child(p[0], &child);
    close(p[0]);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    std::vector<std::string> e = entries_of(text);
    ASSERT_GE(e.size(), 2u) << text;
    // The joined entry carries the writer's pid, not the reader's, with the reader's command line
    // after the bar.
    EXPECT_EQ(e[0], "{PID:" + std::to_string(writer) + ";CMD:[sleep 5 | " + cmdline_of(getpid()) + "]}");
    EXPECT_EQ(e[1], "{PID:" + std::to_string(getpid()) + ";CMD:[" + cmdline_of(getpid()) + "]}");
}

TEST(ProcessChain, PipeWithoutAWriterAmongTheSiblings) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct stat st;
    ASSERT_EQ(fstat(p[0], &st), 0);
    pid_t child = 0;
    // The write end is still open, but only in the test itself and in the child that inherits it.
    // No sibling holds it, so the entry keeps the child's pid and names the pipe by its inode
    // number, which both ends share.
    std::string text = describe_in_child(p[0], &child);
    close(p[0]);
    close(p[1]);
    std::vector<std::string> e = entries_of(text);
    ASSERT_GE(e.size(), 1u) << text;
    EXPECT_EQ(e[0], "{PID:" + std::to_string(child) + ";CMD:[<dead process via pipe " +
                        std::to_string(st.st_ino) + "> | " + cmdline_of(getpid()) + "]}");
}

TEST(ProcessChain, CommandNameWithBlankAndParenthesisStillGivesTheParent) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The name puts ") " and "(" inside the parenthesised field of stat, so a parser stopping
        // at the first closing parenthesis would take "b" for the state and miss the parent.
        prctl(PR_SET_NAME, "a) b (c", 0, 0, 0);
        ssize_t n = write(ready[1], "x", 1);
        (void)n;
        pause();
        _exit(0);
    }
    char c;
    // This read waits until the child has changed its name.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    char buf[kProcCmdlineRoom];
    // No process has this number, so the check on parent proves that the call wrote it.
    pid_t parent = -5;
    EXPECT_EQ(proc_read_cmdline(buf, sizeof buf, &parent, child), 0);
    EXPECT_EQ(parent, getpid());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(ProcessChain, ZombieHasAnEmptyCommandLine) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    // Not reaped yet: a zombie keeps its stat but has no command line.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream st("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(st, line);
        if (line.find(") Z ") != std::string::npos) break;
        usleep(5000);
    }
    char buf[kProcCmdlineRoom];
    pid_t parent = 0;
    EXPECT_EQ(proc_read_cmdline(buf, sizeof buf, &parent, child), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(parent, getpid());
    waitpid(child, nullptr, 0);
    // Once reaped, the process has no proc directory, which is a failure, while the zombie's empty
    // command line above was a success.
    EXPECT_EQ(proc_read_cmdline(buf, sizeof buf, &parent, child), -1);
}

TEST(ProcessChain, ArgumentsAreJoinedByBlanks) {
    pid_t self = getpid();
    char buf[kProcCmdlineRoom];
    ASSERT_EQ(proc_read_cmdline(buf, sizeof buf, nullptr, self), 0);
    EXPECT_EQ(std::string(buf), cmdline_of(self));
    EXPECT_EQ(proc_read_cmdline(nullptr, 512, nullptr, self), -1);
    char small[16];
    // A buffer this small is refused, not filled with a shortened line.
    EXPECT_EQ(proc_read_cmdline(small, sizeof small, nullptr, self), -1);
}

// A proc tree in a temporary directory: <root>/<pid>/cmdline and stat.
class FakeProc : public ::testing::Test {
  protected:
    // An empty stat writes no stat file. Calling this again for the same pid replaces its
    // contents, since mkdir's failure on the existing directory does no harm.
    void add(pid_t pid, const std::string& cmd, const std::string& stat) {
        std::string d = root + "/" + std::to_string(pid);
        mkdir(d.c_str(), 0755);
        std::ofstream(d + "/cmdline", std::ios::binary) << cmd;
        if (!stat.empty()) std::ofstream(d + "/stat") << stat;
    }
    std::string chain(pid_t first, size_t room = kRoom) {
        std::vector<char> out(room);
        size_t n = proc_chain_format_in(root.c_str(), out.data(), room, first, -1, 0);
        EXPECT_EQ(n, strlen(out.data()));
        return out.data();
    }
    // Must stay declared before root, whose initializer reads its path.
    test_support::TempDir temp_;
    std::string root = temp_.path();
};

TEST_F(FakeProc, ALoopOfParentsEndsAtTheFirstRepeat) {
    pid_t self = getpid();
    // The explicit length keeps the embedded zero and takes in the literal's own final zero, so
    // the 10 bytes look like a real two-argument command line.
    add(self, std::string("php\0x.php", 10), std::to_string(self) + " (php) S 700 1 1");
    add(700, "bash", "700 (bash) S 701 1 1");
    add(701, "init", "701 (init) S 700 0 0");
    // 701 names 700 as its parent, which is already listed, so the walk stops after three entries.
    EXPECT_EQ(chain(self),
              "{PID:" + std::to_string(self) + ";CMD:[php x.php]};{PID:700;CMD:[bash]};{PID:701;CMD:[init]}");
}

TEST_F(FakeProc, AnUnreadableParentEndsTheWalk) {
    pid_t self = getpid();
    add(self, "php", std::to_string(self) + " (php) S 800 1 1");
    add(800, "sh", "");  // command line readable, stat missing
    EXPECT_EQ(chain(self), "{PID:" + std::to_string(self) + ";CMD:[php]};{PID:800;CMD:[sh]}");
}

TEST_F(FakeProc, ParentIsCountedFromTheLastParenthesis) {
    pid_t self = getpid();
    add(self, "php", std::to_string(self) + " (we) ird (name) S 900 1 1");
    // An empty command line still gives an entry, and parent 0 ends the walk.
    add(900, "", "900 (kthreadd) S 0 0 0");
    EXPECT_EQ(chain(self), "{PID:" + std::to_string(self) + ";CMD:[php]};{PID:900;CMD:[]}");
}

TEST_F(FakeProc, GarbledStatFilesEndTheWalk) {
    pid_t self = getpid();
    for (const char* stat :
         {"no parenthesis at all", "1 (x)", "1 (x) S", "1 (x) S notanumber", "1 (x) S -4"}) {
        SCOPED_TRACE(stat);
        // Each garbled stat costs only the step to the parent; the process itself is still listed.
        add(self, "php", stat);
        EXPECT_EQ(chain(self), "{PID:" + std::to_string(self) + ";CMD:[php]}");
    }
}

TEST_F(FakeProc, EntriesThatDoNotFitAreLeftOutInOrder) {
    pid_t self = getpid();
    add(self, "php", std::to_string(self) + " (php) S 910 1 1");
    add(910, std::string(400, 'x'), "910 (x) S 1 1 1");
    add(1, "init", "1 (init) S 0 0 0");
    std::string first = "{PID:" + std::to_string(self) + ";CMD:[php]}";
    // The entry for 910 needs 416 bytes and cannot fit. The one for pid 1 would: a separator, 18
    // characters and the final zero are exactly 20. It is left out all the same, so the chain has
    // no gap.
    EXPECT_EQ(chain(self, first.size() + 20), first);
    EXPECT_EQ(chain(self, 5), "");
    std::string full = chain(self);
    EXPECT_EQ(entries_of(full).size(), 3u);
}

}  // namespace
