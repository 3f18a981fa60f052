/*
 * Checks what the Sentry wrapper puts into an event and when it sends one. Most tests bind a hub
 * to a recording transport, so events can be inspected in memory, and the last one sends over HTTP
 * to a fake server. The wrapper takes its tags from the program name and the OS data, and its user
 * id from a JSON identity file.
 */
#include "maintenance/iniblend/sentry.h"

#include <gtest/gtest.h>

#include "tests/maintenance/fake_sentry_server.h"
#include "tests/maintenance/recording_transport.h"
#include "tests/maintenance/test_util.h"

namespace iniblend {
namespace {

using vexa::maint::testing::TempDir;

// Fills the caller's pointer with the same transport that the client sends to, so the test can
// read the events after the hub has captured them.
std::shared_ptr<vexa::maint::SentryHub> recordingHub(
    std::shared_ptr<vexa::maint::testing::RecordingTransport>& t) {
    t = std::make_shared<vexa::maint::testing::RecordingTransport>();
    auto hub = std::make_shared<vexa::maint::SentryHub>();
    hub->BindClient(vexa::maint::SentryClient::create({"http://k@127.0.0.1:9/8", false, t}).value);
    return hub;
}

TEST(SentryWrapper, TagsUserAndMessage) {
    TempDir dir;
    std::shared_ptr<vexa::maint::testing::RecordingTransport> t;
    auto hub = recordingHub(t);
    auto w =
        createSentryWrapper(hub, "iniblend", dir.write("license.json", R"({"id": "srv-42", "other": 1})"),
                            {{"ID", "Rocky"}, {"VERSION_ID", "9.3"}});
    EXPECT_TRUE(w->Enabled);
    w->Messagef("Configs differ: {}", "x");
    // Must be an ASSERT, since the next line indexes the first event.
    ASSERT_EQ(t->events.size(), 1u);
    auto e = t->events[0];
    EXPECT_EQ(e["message"]["formatted"], "Configs differ: x");
    EXPECT_EQ(e["tags"]["name"], "iniblend");
    // The OS name is put in lower case ("Rocky" gives "rocky"), while the version is taken as it
    // stands.
    EXPECT_EQ(e["tags"]["os.name"], "rocky");
    EXPECT_EQ(e["tags"]["os.version"], "9.3");
    EXPECT_EQ(e["user"]["id"], "srv-42");
    // Sentry replaces this marker with the address the event came from.
    EXPECT_EQ(e["user"]["ip_address"], "{{auto}}");
}

TEST(SentryWrapper, IdentityFileCases) {
    TempDir dir;
    // A file that exists but gives no usable id, be it empty, missing, a number or broken JSON,
    // yields the user "N/A". An absent file yields an event with no user at all.
    struct Case {
        const char* content;  // null: no file
        const char* user;     // null: no user set
    } cases[] = {{R"({"id": ""})", "N/A"},
                 {"{}", "N/A"},
                 {"not json", "N/A"},
                 {R"({"id": 5})", "N/A"},
                 {nullptr, nullptr}};
    for (const Case& c : cases) {
        std::shared_ptr<vexa::maint::testing::RecordingTransport> t;
        auto hub = recordingHub(t);
        std::string path = c.content ? dir.write("license.json", c.content) : dir.path("absent.json");
        auto w = createSentryWrapper(hub, "iniblend", path, {});
        w->Messagef("m");
        ASSERT_EQ(t->events.size(), 1u);
        if (c.user) {
            EXPECT_EQ(t->events[0]["user"]["id"], c.user) << (c.content ? c.content : "none");
        } else {
            EXPECT_FALSE(t->events[0].contains("user"));
        }
    }
    EXPECT_EQ(getServerId(dir.path("absent.json")).err.message(),
              "open " + dir.path("absent.json") + ": no such file or directory");
}

TEST(SentryWrapper, DisabledWrapperSendsNothing) {
    std::shared_ptr<vexa::maint::testing::RecordingTransport> t;
    // Built directly from a hub, without createSentryWrapper, the wrapper stays disabled and drops
    // messages.
    SentryWrapper w(recordingHub(t));
    w.Messagef("quiet");
    EXPECT_TRUE(t->events.empty());
}

TEST(SentryWrapper, NewWrapperRefusesABadDsnAndQueuesForTheFlush) {
    EXPECT_TRUE(NewSentryWrapper("iniblend", "nonsense").err);
    vexa::maint::testing::FakeSentryServer server;
    // The slow answer makes the test depend on Flush waiting for the queued event.
    server.setDelayMs(50);
    TempDir dir;
    auto w =
        NewSentryWrapper("iniblend", server.dsn(), nullptr, dir.write("license.json", R"({"id": "srv-9"})"));
    ASSERT_FALSE(w.err);
    w.value->Messagef("Configs differ: {}", "y");
    // Has to come before the look at the received requests, because the message is only queued
    // until then.
    EXPECT_TRUE(w.value->Flush());
    ASSERT_EQ(server.received().size(), 1u);
    auto event = nlohmann::json::parse(server.received()[0].body);
    EXPECT_EQ(event["message"]["formatted"], "Configs differ: y");
    EXPECT_EQ(event["user"]["id"], "srv-9");
}

}  // namespace
}  // namespace iniblend
