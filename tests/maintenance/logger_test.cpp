/*
 * Checks the path of a log line from Logger through its sink to a syslog socket. The first test
 * binds a datagram socket in a temporary directory, lets SyslogWriter connect to it and matches
 * the received bytes against the full line format. The others cover a missing socket and a logger
 * that has no sink yet.
 */
#include "maintenance/common/logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "tests/maintenance/test_util.h"

namespace vexa::maint {
namespace {

// The zeroed address and the copy limit of one byte less than the field keep the path terminated.
// The socket must be bound before a writer tries to connect.
int listenDatagram(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

TEST(Syslog, KernNoticeLineWithTagPidAndLogPrefix) {
    testing::TempDir dir;
    int server = listenDatagram(dir.path("log"));
    auto writer =
        SyslogWriter::connect({dir.path("absent"), dir.path("log")}, LOG_KERN | LOG_NOTICE, "updwarden");
    ASSERT_NE(writer, nullptr);
    Logger log;
    log.setSink([&](const std::string& line) { writer->write(line); });
    log.printf("skipping update: latest version of {} is installed: {}", "p", "1.0");
    char buf[512] = {};
    ssize_t n = ::recv(server, buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    std::string msg(buf, static_cast<size_t>(n));
    // LOG_KERN is 0 and LOG_NOTICE is 5, hence "<5>". Two times follow: the syslog header's own
    // and the one Logger puts before each message.
    std::regex form(
        R"(<5>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d updwarden\[(\d+)\]: )"
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d skipping update: latest version of p is installed: 1\.0\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(msg, m, form)) << msg;
    EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
    ::close(server);
}

TEST(Syslog, NoSocketGivesNoWriter) {
    testing::TempDir dir;
    EXPECT_EQ(SyslogWriter::connect({dir.path("none")}, LOG_KERN | LOG_NOTICE, "t"), nullptr);
}

TEST(Logger, WithoutSinkLinesAreDiscarded) {
    Logger log;
    log.printf("nothing {}", 1);  // must not crash or print
    std::vector<std::string> lines;
    log.setSink([&](const std::string& l) { lines.push_back(l); });
    log.print("x");
    ASSERT_EQ(lines.size(), 1u);
    // The time prefix "YYYY/MM/DD hh:mm:ss" takes 19 characters, so the rest starts at its
    // separating blank.
    EXPECT_EQ(lines[0].substr(19), " x\n");
}

}  // namespace
}  // namespace vexa::maint
