#include "maintenance/common/sentry_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/maintenance/fake_sentry_server.h"
#include "tests/maintenance/recording_transport.h"

namespace vexa::maint {
namespace {

using testing::FakeSentryServer;

TEST(Dsn, ParsesTheStandardForm) {
    auto d = Dsn::parse("https://0123456789abcdef0123456789abcdef@errors.example.invalid/8");
    ASSERT_FALSE(d.err) << d.err.message();
    EXPECT_EQ(d.value.publicKey, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(d.value.storeUrl(), "https://errors.example.invalid/api/8/store/");
    auto p = Dsn::parse("http://key:secret@127.0.0.1:9000/sub/path/42");
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.value.secretKey, "secret");
    EXPECT_EQ(p.value.storeUrl(), "http://127.0.0.1:9000/sub/path/api/42/store/");
    EXPECT_NE(p.value.authHeader().find("sentry_key=key"), std::string::npos);
    EXPECT_NE(p.value.authHeader().find("sentry_secret=secret"), std::string::npos);
}

TEST(Dsn, RefusesMalformedAddresses) {
    struct Case {
        const char* dsn;
        const char* error;
    } cases[] = {
        {"ftp://k@host/1", "DsnParseError: invalid scheme"},
        {"no scheme", "DsnParseError: invalid scheme"},
        {"http://host/1", "DsnParseError: empty username"},
        {"http://k@/1", "DsnParseError: empty host"},
        {"http://k@host:99999/1", "DsnParseError: invalid port"},
        {"http://k@host:x/1", "DsnParseError: invalid port"},
        {"http://k@host", "DsnParseError: empty project id"},
        {"http://k@host/abc", "DsnParseError: invalid project id"},
    };
    for (const Case& c : cases) EXPECT_EQ(Dsn::parse(c.dsn).err.message(), c.error) << c.dsn;
}

// The client with an empty address is handed a transport that would take anything it
// tried to send; the marker sent afterwards through a client with an address shows that
// the same transport does receive what is sent.
TEST(SentryClient, EmptyDsnSendsNothing) {
    auto transport = std::make_shared<testing::RecordingTransport>();
    auto client = SentryClient::create({"", true, transport});
    ASSERT_FALSE(client.err);
    EXPECT_FALSE(client.value->enabled());
    SentryHub hub;
    hub.BindClient(client.value);
    EXPECT_EQ(hub.CaptureMessage("x"), "");
    EXPECT_EQ(hub.CaptureException(Error::make("boom")), "");
    EXPECT_TRUE(hub.Flush(std::chrono::milliseconds(10)));

    auto marker_client = SentryClient::create({"http://k@127.0.0.1:9/8", true, transport});
    ASSERT_FALSE(marker_client.err);
    hub.BindClient(marker_client.value);
    EXPECT_NE(hub.CaptureMessage("marker"), "");
    ASSERT_EQ(transport->events.size(), 1u);
    EXPECT_EQ(transport->events[0]["message"]["formatted"], "marker");
}

TEST(SentryClient, SynchronousExceptionCarriesTagsUserAndCauseChain) {
    FakeSentryServer server;
    auto client =
        SentryClient::create({server.dsn(), true, std::make_shared<SyncTransport>(std::chrono::seconds(5))});
    ASSERT_FALSE(client.err);
    SentryHub hub;
    hub.BindClient(client.value);
    hub.ConfigureScope([](Scope& s) {
        s.SetTag("os", "debian 12");
        s.SetUser({"srv-1", "{{auto}}"});
    });
    Error cause = Error::make("exit status 100");
    std::string id = hub.CaptureException(Error::wrap("failed to update package: " + cause.message(), cause));
    // Sent before the capture returned: nothing to wait for.
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].requestLine, "POST /api/8/store/ HTTP/1.1");
    EXPECT_NE(got[0].headers.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
    auto event = nlohmann::json::parse(got[0].body);
    EXPECT_EQ(event["event_id"], id);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["tags"]["os"], "debian 12");
    EXPECT_EQ(event["user"]["id"], "srv-1");
    EXPECT_EQ(event["user"]["ip_address"], "{{auto}}");
    auto values = event["exception"]["values"];
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0]["value"], "exit status 100");
    EXPECT_EQ(values[1]["value"], "failed to update package: exit status 100");
    EXPECT_FALSE(values[1]["stacktrace"]["frames"].empty());
}

TEST(SentryClient, QueuedMessagesLeaveByFlush) {
    FakeSentryServer server;
    server.setDelayMs(100);
    auto client = SentryClient::create({server.dsn(), false, nullptr});
    ASSERT_FALSE(client.err);
    SentryHub hub;
    hub.BindClient(client.value);
    hub.CaptureMessage("first");
    hub.CaptureMessage("second");
    EXPECT_TRUE(hub.Flush(std::chrono::seconds(5)));
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(got[1].body)["message"]["formatted"], "second");
    EXPECT_EQ(nlohmann::json::parse(got[1].body)["level"], "info");
}

TEST(SentryClient, FlushGivesUpAtItsLimit) {
    FakeSentryServer server;
    server.setDelayMs(1500);
    auto client = SentryClient::create({server.dsn(), false, nullptr});
    SentryHub hub;
    hub.BindClient(client.value);
    hub.CaptureMessage("slow");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hub.Flush(std::chrono::milliseconds(100)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(SentryClient, UnreachableServiceLosesTheEventQuietly) {
    // A port this test holds bound but never listens on: connects are refused, and no
    // test running beside it can start listening there meanwhile.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    int port = ntohs(addr.sin_port);
    auto client = SentryClient::create({"http://k@127.0.0.1:" + std::to_string(port) + "/8", false,
                                        std::make_shared<SyncTransport>(std::chrono::seconds(2))});
    SentryHub hub;
    hub.BindClient(client.value);
    EXPECT_NE(hub.CaptureException(Error::make("boom")), "");
    close(held);
}

}  // namespace
}  // namespace vexa::maint
