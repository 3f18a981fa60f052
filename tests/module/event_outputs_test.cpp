// Destination choice, file and standard-error output, and the socket client against a
// fake agent daemon that the tests start, stop and restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module/config_ini.h"
#include "module/event_outputs.h"
#include "module/module_settings.h"
#include "module/socket_client.h"
#include "tests/module/fake_agent.h"
#include "tests/module/fake_event_sources.h"
#include "tests/module/reporting_fixture.h"

namespace {

// Drives the destination choice, the write path and the socket client from outside, then checks
// the result by reading a log file back or by asking a FakeAgent which frames and connections it
// got. The chosen destinations, g_warning and the per-thread socket slots outlive a single test,
// so a test that writes events chooses its destination first. The lower-level tests hand
// connect_unix, send_to_socket and send_once_to_socket a slot or path of their own and bypass the
// choice. Throughout, -1 stands for a failed call as well as for a slot that holds no connection.
class EventOutputs : public ReportingTest {};

std::string g_warning;
// Copies the text, so a test can compare it after the choice has returned; a second warning
// replaces the first.
void capture_warning(const char* msg) {
    g_warning = msg;
}

TEST_F(EventOutputs, DestinationChoice) {
    struct Case {
        const char* value;
        int type;
        const char* socket_path;
    };
    // The prefix counts in any letter case and blanks after its colon are skipped, so "SOCK:
    // /run/other.sock" gives "/run/other.sock". A null value selects the built-in socket path.
    const Case cases[] = {
        {"stderr", kLogStderr, nullptr},
        {"STDERR", kLogStderr, nullptr},
        {"sock:/run/agent.sock", kLogSocket, "/run/agent.sock"},
        {"SOCK:  /run/other.sock", kLogSocket, "/run/other.sock"},
        {"udp:127.0.0.1:9", kLogUdp, nullptr},
        {"TCP:127.0.0.1:9", kLogTcp, nullptr},
        {nullptr, kLogSocket, "/opt/zentrix/lib/tavrin.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(default)");
        event_output_choose(c.value, capture_warning);
        EXPECT_EQ(event_output_log_type(), c.type);
        if (c.socket_path != nullptr) {
            EXPECT_STREQ(event_output_socket_path(), c.socket_path);
        }
    }
    // A value of no known form keeps the type chosen before.
    event_output_choose("stderr", capture_warning);
    event_output_choose("/just/a/path", capture_warning);
    // The loop above ended on the socket default. Choosing stderr in between lets this check tell
    // "kept the old type" from "fell back to the default".
    EXPECT_EQ(event_output_log_type(), kLogStderr);
}

TEST_F(EventOutputs, FileValueOpensForAppendingAndFileBeatsSock) {
    std::string path = dir + "/events.log";
    // The blank after the colon must not become part of the file name: this value and the "FILE:"
    // one below have to reach the same file for both frames to turn up in it.
    std::string value = "file: " + path;
    event_output_choose(value.c_str(), capture_warning);
    ASSERT_EQ(event_output_log_type(), kLogFile);
    auto f = frame_of("first");
    event_output_write(f.data(), f.size(), 1, 0, 0, true);

    // The path of a value holding both forms is everything from its sixth character.
    std::string both = "FILE:" + dir + "/sock:named";
    // Choosing the same file again must not truncate it, or "first" would be missing from the
    // final comparison.
    event_output_choose(("FILE:" + path).c_str(), capture_warning);
    auto g = frame_of("second");
    event_output_write(g.data(), g.size(), 1, 0, 0, true);
    event_output_choose(both.c_str(), capture_warning);
    // A choice that looked for "sock:" anywhere in the value, before testing for the file form,
    // would end with kLogSocket here.
    EXPECT_EQ(event_output_log_type(), kLogFile);

    std::vector<std::string> frames;
    ASSERT_TRUE(split_frames(read_file(path), &frames));
    EXPECT_EQ(frames, (std::vector<std::string>{"first", "second"}));
}

TEST_F(EventOutputs, UnopenableFileWarnsAndFallsBackToStandardError) {
    g_warning.clear();
    // The parent directories do not exist, so opening for append cannot create the file either.
    std::string value = "file:" + dir + "/missing/dir/events.log";
    event_output_choose(value.c_str(), capture_warning);
    EXPECT_EQ(event_output_log_type(), kLogStderr);
    EXPECT_EQ(g_warning,
              "Can't open file " + dir + "/missing/dir/events.log. Output will be redirect to STDERR");
}

TEST_F(EventOutputs, DatabaseSocketNeedsTheSockPrefixInAnyCase) {
    struct Case {
        const char* value;
        const char* path;
    };
    // Only a null value gives the default path. A bare path, or "sock:" with nothing behind it,
    // leaves no database socket at all, which the accessor reports as null.
    const Case cases[] = {{"SOCK:/run/db.sock", "/run/db.sock"},
                          {"SoCk: /run/db2.sock", "/run/db2.sock"},
                          {"/run/bare.sock", nullptr},
                          {"", nullptr},
                          {"sock:", nullptr},
                          {nullptr, "/opt/zentrix/lib/tavrin-db.sock"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(default)");
        event_output_choose_db(c.value);
        if (c.path == nullptr)
            EXPECT_EQ(event_output_db_socket_path(), nullptr);
        else
            EXPECT_STREQ(event_output_db_socket_path(), c.path);
    }
}

TEST_F(EventOutputs, FramesFromSeveralProcessesStayWhole) {
    std::string path = dir + "/crash.log";
    constexpr int kWriters = 4, kFrames = 300;
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each PHP process opens the log file itself.
            event_output_choose(("file:" + path).c_str(), capture_warning);
            for (int i = 0; i < kFrames; ++i) {
                // Each writer fills its payloads with one letter, A to D, so mixed frames can be
                // seen. The lengths vary between 100 and 3099 bytes: i = 0 gives 100, i = 81 gives
                // 3097, and i = 82 wraps round to 134.
                std::string payload(100 + (i * 37) % 3000, static_cast<char>('A' + w));
                auto f = frame_of(payload);
                event_output_write_crash(f.data(), f.size(), 0, 0);
            }
            // _exit keeps the child from returning into the test runner, which would otherwise go
            // on with the remaining tests in a second process.
            _exit(0);
        }
        kids.push_back(pid);
    }
    // All writers must have ended before the file is read, or the count of 4 * 300 = 1200 frames
    // could come up short.
    for (pid_t k : kids) {
        int status = 0;
        waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> frames;
    ASSERT_TRUE(split_frames(read_file(path), &frames));
    ASSERT_EQ(frames.size(), static_cast<size_t>(kWriters * kFrames));
    // A payload is whole when every byte equals its first one; a foreign letter would mean that
    // two writers' bytes were mixed.
    for (const std::string& f : frames) EXPECT_EQ(f.find_first_not_of(f[0]), std::string::npos);
}

TEST_F(EventOutputs, AgentReceivesFramesAndASendAfterItsRestartReconnects) {
    std::string sock = dir + "/agent.sock";
    FakeAgent agent(sock);
    agent.start();
    event_output_choose(("sock:" + sock).c_str(), capture_warning);
    auto a = frame_of("one"), b = frame_of("two"), c = frame_of("three");
    event_output_write(a.data(), a.size(), 11001, 0, 0, true);
    event_output_write(b.data(), b.size(), 11001, 0, 0, true);
    EXPECT_EQ(agent.frames(2), (std::vector<std::string>{"one", "two"}));
    // Both frames travelled over one connection: the first write opened it and the second found it
    // still usable in the slot.
    EXPECT_EQ(agent.connections(), 1);
    EXPECT_EQ(fake_state().connections, 1u);
    EXPECT_EQ(fake_state().packets, 2u);

    agent.stop();
    // The new agent listens on the same path while the client's slot still holds a descriptor to
    // the stopped one. The next write has to notice the closed peer and connect again without
    // losing "three", which raises the connection count from 1 to 2.
    FakeAgent restarted(sock);
    restarted.start();
    event_output_write(c.data(), c.size(), 11001, 0, 0, true);
    EXPECT_EQ(restarted.frames(1), (std::vector<std::string>{"three"}));
    EXPECT_EQ(fake_state().connections, 2u);
}

TEST_F(EventOutputs, DatabaseEventsUseTheirOwnSocketOrAreDroppedWithoutOne) {
    std::string events = dir + "/events.sock", db = dir + "/db.sock";
    FakeAgent agent(events), db_agent(db);
    agent.start();
    db_agent.start();
    event_output_choose(("sock:" + events).c_str(), capture_warning);
    event_output_choose_db(("sock:" + db).c_str());
    auto f = frame_of("sql");
    // The rule number alone routes the event: kDbEventRule goes to the database socket, other
    // rules such as 5 below go to the event socket.
    event_output_write(f.data(), f.size(), kDbEventRule, 0, 0, true);
    EXPECT_EQ(db_agent.frames(1), (std::vector<std::string>{"sql"}));

    // A value without the prefix clears the database path. The next "sql" frame must then be
    // dropped and not diverted to the event socket, where it would show up ahead of "other".
    event_output_choose_db("/bare/path");
    event_output_write(f.data(), f.size(), kDbEventRule, 0, 0, true);
    auto g = frame_of("other");
    event_output_write(g.data(), g.size(), 5, 0, 0, true);
    EXPECT_EQ(agent.frames(1), (std::vector<std::string>{"other"}));
    // A marker sent after the dropped event: the database agent sees it right behind the
    // first, so nothing arrived in between.
    event_output_choose_db(("sock:" + db).c_str());
    auto marker = frame_of("marker");
    event_output_write(marker.data(), marker.size(), kDbEventRule, 0, 0, true);
    EXPECT_EQ(db_agent.frames(2), (std::vector<std::string>{"sql", "marker"}));
    // The three counted packets are the first "sql", "other" and "marker".
    EXPECT_EQ(fake_state().packets, 3u);  // the dropped event is not counted
}

TEST_F(EventOutputs, SocketPathOf108BytesOrMoreFailsCleanly) {
    // dir + "/" + name: pad the name so the whole path has the wanted length.
    auto path_of_length = [&](size_t n) {
        // n must be at least the length of dir plus the slash: the subtraction below is unsigned
        // and would wrap for a longer dir.
        std::string p = dir + "/";
        p += std::string(n - p.size(), 's');
        return p;
    };
    // On Linux sun_path holds 108 bytes including the closing zero, so 107 characters are the
    // longest path that fits and 108 the first that must be refused.
    std::string ok = path_of_length(107);
    FakeAgent agent(ok);
    agent.start();
    int fd = connect_unix(ok.c_str(), 0, 0);
    EXPECT_GE(fd, 0) << "a 107-byte path fits the socket address";
    if (fd >= 0) close(fd);

    for (size_t n : {108, 109, 200}) {
        std::string too_long = path_of_length(n);
        EXPECT_EQ(connect_unix(too_long.c_str(), 0, 0), -1);
        EXPECT_EQ(connect_unix(too_long.c_str(), 0, 100), -1);
        int slot = -1;
        auto f = frame_of("x");
        // The refusal has to pass through the sending layer too, leaving the slot at -1 so that no
        // later send takes it for an open connection.
        EXPECT_EQ(send_to_socket(&slot, f.data(), f.size(), too_long.c_str(), 0, 0), -1);
        EXPECT_EQ(slot, -1);
    }
    EXPECT_EQ(connect_unix(nullptr, 0, 0), -1);
    EXPECT_EQ(connect_unix("", 0, 0), -1);
}

TEST_F(EventOutputs, NoListenerFailsWithAndWithoutTimeout) {
    std::string sock = dir + "/nobody.sock";
    EXPECT_EQ(connect_unix(sock.c_str(), 0, 0), -1);
    EXPECT_EQ(connect_unix(sock.c_str(), 0, 50), -1);
    int slot = -1;
    auto f = frame_of("lost");
    EXPECT_EQ(send_to_socket(&slot, f.data(), f.size(), sock.c_str(), 0, 50), -1);
    EXPECT_EQ(slot, -1);
    // A null slot pointer is accepted as an argument and gives the same failure result.
    EXPECT_EQ(send_to_socket(nullptr, f.data(), f.size(), sock.c_str(), 0, 50), -1);
}

// An agent that stops accepting used to hold the request in connect for as long as it
// did not accept (time-out 0), and a negative time-out blocked the same way. Every
// time-out now gives up and drops the event; the alarm only turns a hang into a failure.
TEST_F(EventOutputs, AgentThatStopsAcceptingNeverHoldsTheConnect) {
    std::string sock = dir + "/full.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy stops one byte early, so the path stays terminated whatever
    // its length.
    strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // This connection is never accepted and fills the queue. It must stay open until the loop is
    // done, because it is what makes the later connects wait.
    int queued = connect_unix(sock.c_str(), 0, 0);
    ASSERT_GE(queued, 0) << "a backlog of 0 still takes one connection";
    alarm(30);
    for (int timeout : {0, -1, -1000, 50}) {
        SCOPED_TRACE(timeout);
        int slot = -1;
        auto f = frame_of("dropped");
        EXPECT_EQ(send_to_socket(&slot, f.data(), f.size(), sock.c_str(), 0, timeout), -1);
        EXPECT_EQ(slot, -1);
    }
    // Cancels the pending alarm; left running, its SIGALRM would end the whole test process during
    // some later test.
    alarm(0);
    close(queued);
    close(listener);
}

// A stalled agent used to cost every message the whole connect bound (about a second per
// request that made an event). A connect of a slot that runs out of time now makes that
// slot drop its messages at once for 5 s; a refused or missing socket is no reason to
// wait and is tried again at the next message. The slots and their back-off are per
// thread: the cases run in a thread of their own and leave this one's slots alone.
TEST_F(EventOutputs, ConnectTimeOutSkipsTheSlotFor5SecondsRefusedOrMissingDoesNot) {
    using clock = std::chrono::steady_clock;
    // Uses the steady clock, so a change of the system time cannot disturb the bounds checked
    // below.
    auto seconds_since = [](clock::time_point t) {
        return std::chrono::duration<double>(clock::now() - t).count();
    };
    std::string sock = dir + "/agent.sock";
    auto f = frame_of("event");
    // A failing ASSERT in here returns from the lambda only. The join at the end keeps the
    // captured locals alive for as long as the thread uses them.
    std::thread([&] {
        int* events = socket_slot(kSocketEvents);
        int* db_events = socket_slot(kSocketDbEvents);

        // Missing, then refused (a socket file nobody listens on): each fails, and the
        // next message after the agent came connects at once.
        EXPECT_EQ(send_to_socket(events, f.data(), f.size(), sock.c_str(), 0, 0), -1);
        int unlistened = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(unlistened, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(send_to_socket(events, f.data(), f.size(), sock.c_str(), 0, 0), -1);
        // Closing the descriptor does not remove the socket file, so the agent started next comes
        // up on a path that already exists.
        close(unlistened);
        {
            FakeAgent agent(sock);
            agent.start();
            auto back = frame_of("after refused");
            EXPECT_GT(send_to_socket(events, back.data(), back.size(), sock.c_str(), 0, 0), 0);
            EXPECT_EQ(agent.frames(1), (std::vector<std::string>{"after refused"}));
            // Gives up the working connection, so that the next send on this slot has to connect
            // and meets the stalled listener.
            socket_slot_close(events);
        }

        // Stalled: a backlog of 0 that already holds one connection.
        unlink(sock.c_str());
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        // bind fails on a path that already exists, hence the unlink before it.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 0), 0);
        int queued = connect_unix(sock.c_str(), 0, 0);
        ASSERT_GE(queued, 0);
        clock::time_point first = clock::now();
        EXPECT_EQ(send_to_socket(events, f.data(), f.size(), sock.c_str(), 0, 0), -1);
        // The time-out argument is 0, yet the connect waits for about a second before it gives up;
        // 0.9 leaves room for timer inaccuracy.
        EXPECT_GT(seconds_since(first), 0.9) << "the connect waits out its bound once";
        clock::time_point second = clock::now();
        EXPECT_EQ(send_to_socket(events, f.data(), f.size(), sock.c_str(), 0, 0), -1);
        // The limit of 0.5 s lies between an immediate drop and a second full wait of about one
        // second.
        EXPECT_LT(seconds_since(second), 0.5) << "the slot is skipped, not waited on again";
        close(queued);
        close(listener);

        // An agent that accepts again within the 5 s: the skipped slot still drops its
        // messages, another slot reaches it, and after the 5 s the slot connects again.
        FakeAgent agent(sock);
        agent.start();
        auto skipped = frame_of("skipped");
        // The agent is accepting by now, so this -1 can only come from the slot's own pause and
        // not from the socket.
        EXPECT_EQ(send_to_socket(events, skipped.data(), skipped.size(), sock.c_str(), 0, 0), -1);
        EXPECT_EQ(*events, -1);
        auto other = frame_of("other slot");
        EXPECT_GT(send_to_socket(db_events, other.data(), other.size(), sock.c_str(), 0, 0), 0);
        EXPECT_EQ(agent.frames(1), (std::vector<std::string>{"other slot"}));
        socket_slot_close(db_events);
        // second was taken right after the timed-out connect, so waiting until 5.1 s past it lands
        // just behind the 5 s pause.
        std::this_thread::sleep_until(second + std::chrono::milliseconds(5100));
        auto later = frame_of("after 5 s");
        EXPECT_GT(send_to_socket(events, later.data(), later.size(), sock.c_str(), 0, 0), 0);
        // "skipped" is absent: a message dropped during the pause is not kept and sent later.
        EXPECT_EQ(agent.frames(2), (std::vector<std::string>{"other slot", "after 5 s"}));
        socket_slot_close(events);
    }).join();
}

TEST_F(EventOutputs, ConnectWithTimeoutLeavesABlockingConnectedDescriptorNonBlockingAfterConnectUnix) {
    std::string sock = dir + "/t.sock";
    FakeAgent agent(sock);
    agent.start();
    int fd = connect_unix(sock.c_str(), 0, 200);
    ASSERT_GE(fd, 0);
    // After a connect with a time-out the descriptor is still in non-blocking mode, so code that
    // goes on using it must expect EAGAIN.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(peer_closed(fd), 0);
    close(fd);
}

TEST_F(EventOutputs, SendBufferIsAskedOnlyAbove1024) {
    std::string sock = dir + "/buf.sock";
    FakeAgent agent(sock);
    agent.start();
    // An untouched socket supplies the system's default size, so the test does not depend on a
    // fixed number.
    int plain = socket(AF_UNIX, SOCK_STREAM, 0);
    int def = 0;
    socklen_t len = sizeof def;
    getsockopt(plain, SOL_SOCKET, SO_SNDBUF, &def, &len);
    close(plain);

    // 1024 is the last value that leaves the buffer alone; 1025 below is the first that is
    // applied, and it shrinks the buffer to less than the default.
    int fd = connect_unix(sock.c_str(), 1024, 0);
    ASSERT_GE(fd, 0);
    int got = 0;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len);
    EXPECT_EQ(got, def);
    close(fd);

    fd = connect_unix(sock.c_str(), 1025, 0);
    ASSERT_GE(fd, 0);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len);
    EXPECT_LT(got, def);
    close(fd);
}

TEST_F(EventOutputs, PeerClosedSeesTheOtherSideGone) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(peer_closed(sv[0]), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(peer_closed(sv[0]), 0) << "data waiting is not a closed peer";
    // Takes the waiting byte out first, so the last check meets a plain end of stream and not
    // unread data.
    char c;
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    close(sv[1]);
    EXPECT_EQ(peer_closed(sv[0]), 1);
    close(sv[0]);
}

TEST_F(EventOutputs, DescriptorZeroIsClosedLikeAnyOther) {
    std::string sock = dir + "/zero.sock";
    FakeAgent agent(sock);
    agent.start();
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    // A new descriptor gets the lowest free number, so with 0 closed the client's socket becomes
    // descriptor 0. A test such as fd > 0 in the closing code would miss it.
    close(0);
    int slot = -1;
    auto f = frame_of("stats");
    long n = send_once_to_socket(&slot, f.data(), f.size(), sock.c_str(), 0, 0);
    // The socket took descriptor 0; it must be closed, not leaked.
    bool zero_open = fcntl(0, F_GETFD) != -1;
    // zero_open has to be read before this line, which fills descriptor 0 again with the saved
    // standard input.
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_EQ(n, static_cast<long>(f.size()));
    EXPECT_EQ(slot, -1);
    EXPECT_FALSE(zero_open);
    EXPECT_EQ(agent.frames(1), (std::vector<std::string>{"stats"}));
}

TEST_F(EventOutputs, PartialWriteClosesTheConnection) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Without non-blocking mode the send would wait for a reader that never comes, instead of
    // returning after a part.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // 65537 bytes cannot fit the small buffer asked for above, so only a part can go out. The
    // stream then ends inside a frame, and any further frame would be read as the rest of this
    // one.
    std::vector<unsigned char> big(65537, 'b');
    // The slot already holds a connected descriptor, so the send uses it and the path "/unused" is
    // not needed.
    int slot = sv[0];
    // Nobody reads: the first send fills the buffer partly; the slot must be given up.
    long n = send_to_socket(&slot, big.data(), big.size(), "/unused", 0, 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(slot, -1);
    // An invalid descriptor shows that the connection was really closed and not merely forgotten
    // by the slot; only sv[1] is left to close.
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
    close(sv[1]);
}

// Collects every warning, where g_warning keeps just the last, so a test can check that exactly
// one was given.
std::vector<std::string> g_warnings;

TEST_F(EventOutputs, ReadingModuleIniChoosesTheDestinations) {
    ModuleSettingsHooks hooks{};
    event_outputs_wire_settings(&hooks);
    hooks.warning = [](const char* m) { g_warnings.emplace_back(m); };
    // These hooks are shared by the whole process; the old ones are put back at the end of the
    // test.
    ModuleSettingsHooks saved = *module_settings_hooks();
    *module_settings_hooks() = hooks;
    ModuleSettings settings{};
    module_settings_start_values(&settings);
    ApplicationIds ids{};
    std::string ini = dir + "/module.ini";
    std::string log = dir + "/events.log";

    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the read. Opening it again later replaces the earlier contents.
    std::ofstream(ini) << "path_to_log_new=file: " << log << "\npath_to_db_log=SOCK:/run/db.sock\n";
    module_settings_read(ini.c_str(), &settings, &ids, &hooks);
    EXPECT_EQ(event_output_log_type(), kLogFile);
    EXPECT_STREQ(event_output_db_socket_path(), "/run/db.sock");

    g_warnings.clear();
    std::ofstream(ini)
        << "path_to_log_new=sock:/run/agent.sock\npath_to_db_log=/run/bare.sock\ndb_sql_scan=on\n";
    module_settings_read(ini.c_str(), &settings, &ids, &hooks);
    EXPECT_EQ(event_output_log_type(), kLogSocket);
    EXPECT_STREQ(event_output_socket_path(), "/run/agent.sock");
    // The bare path leaves no database socket while db_sql_scan is on, and this combination gives
    // exactly one warning.
    EXPECT_EQ(event_output_db_socket_path(), nullptr);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0], kDbSqlScanWarning);

    g_warnings.clear();
    std::ofstream(ini) << "path_to_log_new=file:" << dir << "/no/such/dir/x.log\n";
    module_settings_read(ini.c_str(), &settings, &ids, &hooks);
    EXPECT_EQ(event_output_log_type(), kLogStderr);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_EQ(g_warnings[0],
              "Can't open file " + dir + "/no/such/dir/x.log. Output will be redirect to STDERR");

    *module_settings_hooks() = saved;
    application_ids_free(&ids);
    config_free();
}

TEST_F(EventOutputs, SlotsArePerThread) {
    *socket_slot(kSocketEvents) = 12345;
    // Starts at 0, so the -1 checked below must have come from the new thread's own, still empty
    // slot and not from the 12345 stored here.
    int other = 0;
    std::thread([&] { other = *socket_slot(kSocketEvents); }).join();
    EXPECT_EQ(other, -1);
    *socket_slot(kSocketEvents) = -1;
    // Valid indexes run from 0 to kSocketSlotCount - 1; the first value past each end gives null.
    EXPECT_EQ(socket_slot(kSocketSlotCount), nullptr);
    EXPECT_EQ(socket_slot(-1), nullptr);
}

}  // namespace
