// The remote hash lookup: the answer reader, the libcurl callbacks, and whole lookups
// against an HTTPS stub that the tests start, trusted through a test authority that
// stands in for the system's CA store inside a private mount namespace.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "module/curl_library.h"
#include "module/hash_lookup.h"
#include "module/module_settings.h"
#include "tests/module/https_stub.h"
#include "tests/support/temp_dir.h"

namespace {

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

int verdict_of(const std::string& answer) {
    return hash_lookup_verdict(reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
}

// The name also becomes the last part of the test's name, so it must be unique and hold just
// letters, digits and underscores.
struct AnswerCase {
    const char* name;
    std::string answer;
    int verdict;
};

// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class LookupAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LookupAnswer, GivesItsVerdict) {
    EXPECT_EQ(verdict_of(GetParam().answer), GetParam().verdict) << GetParam().answer;
}

// The rows expect a list to count once anything but white space follows its bracket, even a zero
// byte or an unclosed rest, and a filled black list to win over a white one wherever it stands. A
// key has to be quoted, in lower case and followed by a colon and a bracket; the word as a value
// does not count. The zero-byte row passes its length, 17, because a string built from the bare
// literal would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Table, LookupAnswer,
    ::testing::Values(
        AnswerCase{"black", R"({"black": ["ab12"], "white": []})", kLookupBlack},
        AnswerCase{"white", R"({"black": [], "white": ["ab12"]})", kLookupWhite},
        AnswerCase{"both_black_first", R"({"white": ["x"], "black": ["y"]})", kLookupBlack},
        AnswerCase{"neither", R"({"black": [], "white": []})", kLookupUnknown},
        AnswerCase{"black_only_space_no_white", "{\"black\": [ \t\r\n\v\f ]}", kLookupUnknown},
        AnswerCase{"compact", R"({"black":["h"]})", kLookupBlack},
        AnswerCase{"space_before_colon", "{\"white\" \n: \t[\"h\"]}", kLookupWhite},
        AnswerCase{"black_list_unclosed_runs_to_end", R"({"black": [  "h)", kLookupBlack},
        AnswerCase{"black_list_unclosed_only_space", "{\"black\": [   ", kLookupUnknown},
        // used to read the white list's "[" as black's when black was not a list
        AnswerCase{"black_null_white_listed", R"({"black": null, "white": ["h"]})", kLookupWhite},
        AnswerCase{"black_as_a_value_then_key", R"({"note": "black", "black": ["h"]})", kLookupBlack},
        AnswerCase{"black_inside_white_list", R"({"white": ["black"]})", kLookupWhite},
        AnswerCase{"key_unquoted", R"({black: ["h"]})", kLookupUnknown},
        AnswerCase{"key_other_case", R"({"Black": ["h"]})", kLookupUnknown},
        AnswerCase{"html_error_page", "<html><body>502 Bad Gateway</body></html>", kLookupUnknown},
        AnswerCase{"empty", "", kLookupUnknown},
        AnswerCase{"key_at_the_very_end", R"({"black")", kLookupUnknown},
        AnswerCase{"colon_at_the_end", R"({"black":)", kLookupUnknown},
        AnswerCase{"zero_byte_inside", std::string("{\"black\": [\0\"h\"]}", 17), kLookupBlack}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LookupAnswer, ReadsOnlyTheGivenLength) {
    const std::string answer = R"({"black": [ "h"]})";
    // Cut right after "[ ": what lies beyond must not be read.
    EXPECT_EQ(hash_lookup_verdict(reinterpret_cast<const unsigned char*>(answer.data()), 12), kLookupUnknown);
    // A null pointer with a length that claims 5 bytes: a check of the length alone would go on to
    // read through it.
    EXPECT_EQ(hash_lookup_verdict(nullptr, 5), kLookupUnknown);
}

TEST(LookupUrl, JoinsHostPathAndQuery) {
    char url[128];
    ASSERT_EQ(hash_lookup_url("hashes.test:8443", url, sizeof url), 0);
    EXPECT_STREQ(url, "https://hashes.test:8443/api/hashes/check?server_id=ZENTRIXAV&indexed=1");
    EXPECT_EQ(hash_lookup_url(nullptr, url, sizeof url), -1);
    EXPECT_EQ(hash_lookup_url("", url, sizeof url), -1);
    // This host makes a URL of 8 + 100 + 47 = 155 characters, and the buffer holds 127 beside the
    // closing zero.
    EXPECT_EQ(hash_lookup_url(std::string(100, 'h').c_str(), url, sizeof url), -1)
        << "a cut URL names another place";
}

// The reader keeps its place in the buffer between calls: 4 of the 10 bytes go first, then one
// item of 4, then the last 2.
TEST(LookupCallbacks, BodyReaderCopiesWholeItemsAndAdvances) {
    DataBuffer* body = data_buffer_new(10);
    memcpy(body->bytes, "0123456789", 10);
    body->length = 10;
    char out[16] = {};
    EXPECT_EQ(lookup_body_read(out, 1, 4, body), 4u);
    EXPECT_EQ(std::string(out, 4), "0123");
    EXPECT_EQ(lookup_body_read(out, 4, 3, body), 1u) << "6 bytes left hold one whole 4-byte item";
    EXPECT_EQ(std::string(out, 4), "4567");
    EXPECT_EQ(lookup_body_read(out, 1, 16, body), 2u);
    EXPECT_EQ(std::string(out, 2), "89");
    // For a libcurl read callback 0 means the end of the body, so a finished or absent buffer ends
    // the upload.
    EXPECT_EQ(lookup_body_read(out, 1, 16, body), 0u);
    EXPECT_EQ(lookup_body_read(out, 1, 16, nullptr), 0u);
    data_buffer_free(body);
}

TEST(LookupCallbacks, ResponseWriterKeepsEveryChunkWhole) {
    // The writer makes the buffer at the first chunk and enlarges it for later ones; the test owns
    // the result and frees it.
    DataBuffer* response = nullptr;
    std::string first(1500, 'a');  // larger than the first capacity
    std::string second(3000, 'b');
    std::string third = R"({"black": ["h"]})";
    EXPECT_EQ(lookup_response_write(first.data(), 1, first.size(), &response), first.size());
    EXPECT_EQ(lookup_response_write(second.data(), 1, second.size(), &response), second.size());
    EXPECT_EQ(lookup_response_write(third.data(), 1, third.size(), &response), third.size());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(response->bytes), response->length),
              first + second + third);
    // The key comes after 4,500 bytes of padding, so this verdict depends on the last chunk having
    // been kept.
    EXPECT_EQ(hash_lookup_verdict(response->bytes, response->length), kLookupBlack);
    data_buffer_free(response);

    // With nowhere to store the chunk the writer reports 0 of 1,500 bytes, which libcurl takes as
    // a write error.
    EXPECT_EQ(lookup_response_write(first.data(), 1, first.size(), nullptr), 0u);
}

TEST(LookupCallbacks, ResponseWriterEndsAnAnswerPastItsBound) {
    DataBuffer* response = nullptr;
    std::string chunk(16384, ' ');
    size_t stored = 0;
    size_t result = 0;
    // Writes until a chunk is refused. The two checks on stored then pin the bound from both
    // sides: what was accepted fits, and the refused chunk would have gone past it.
    while ((result = lookup_response_write(chunk.data(), 1, chunk.size(), &response)) == chunk.size())
        stored += chunk.size();
    EXPECT_EQ(result, 0u) << "0 ends the transfer with an error";
    EXPECT_LE(stored, kLookupAnswerMax);
    EXPECT_GT(stored + chunk.size(), kLookupAnswerMax);
    // The buffer outlives the refused write and is still the caller's to free.
    data_buffer_free(response);
}

// Relies on hash_lookup_init not having run in this process; the whole lookups below call it in
// forked children, so their set-up does not reach this test.
TEST(LookupWithoutSetup, GivesNoVerdict) {
    DataBuffer* data = data_buffer_new(3);
    memcpy(data->bytes, "abc", 3);
    data->length = 3;
    EXPECT_EQ(hash_lookup_check(data), kLookupUnknown);
    EXPECT_EQ(hash_lookup_check(nullptr), kLookupUnknown);
    data_buffer_free(data);
}

// ---- whole lookups against the HTTPS stub ----

std::string read_file(const std::string& path) {
    // A log that does not exist reads as empty text, so a missing request shows up in the caller's
    // own checks.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Exit codes of the lookup child besides the verdicts 0 to 2.
constexpr int kChildNoNamespace = 20;
// Covers each way the trust store can fail: libcurl names no CA file, a tmpfs cannot be mounted,
// or the bundle cannot be copied.
constexpr int kChildNoCaStore = 21;
constexpr int kChildNoInit = 22;
// Lookups on the one handle gave different verdicts, so there is no single one to return.
constexpr int kChildVerdictsDiffer = 23;
constexpr int kChildCurlLoadedEarly = 24;

// Makes the CA directory that libcurl uses hold nothing but the given bundle, in this
// process's own mount namespace.
int trust_only(const std::string& ca_bundle) {
    if (unshare(CLONE_NEWNS) != 0) return kChildNoNamespace;
    // A new namespace can still share mount events with the one it was copied from. Without this
    // step the tmpfs mounts below could spread to the host and hide its certificates.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kChildNoNamespace;
    CURL* probe = curl_easy_init();
    char* ca_file = nullptr;
    char* ca_path = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &ca_file);
    curl_easy_getinfo(probe, CURLINFO_CAPATH, &ca_path);
    // The text that getinfo points to belongs to the handle, so it is copied before the cleanup.
    std::string file = ca_file ? ca_file : "";
    std::string path = ca_path ? ca_path : "";
    curl_easy_cleanup(probe);
    if (file.empty()) return kChildNoCaStore;
    // For a CA file /etc/ssl/certs/ca-certificates.crt this is /etc/ssl/certs; the tmpfs then
    // hides everything in it.
    std::string file_dir = file.substr(0, file.rfind('/'));
    if (mount("tmpfs", file_dir.c_str(), "tmpfs", 0, nullptr) != 0) return kChildNoCaStore;
    // A CA directory elsewhere has to be emptied as well, or its authorities would be trusted
    // beside the bundle and the refusal test would prove nothing.
    if (!path.empty() && path != file_dir && mount("tmpfs", path.c_str(), "tmpfs", 0, nullptr) != 0)
        return kChildNoCaStore;
    // Copied after the mounts, so the file lands in the tmpfs and the system's own stays
    // untouched. An absent or empty bundle inserts no bytes, which sets the output's fail bit and
    // gives kChildNoCaStore.
    std::ifstream in(ca_bundle, std::ios::binary);
    std::ofstream out(file, std::ios::binary);
    out << in.rdbuf();
    return out.good() ? 0 : kChildNoCaStore;
}

// Runs lookups of the data, one after the other on the one handle, in a child process
// and gives its exit code: the verdict they all gave, or one of the kChild codes. With a
// curl_library, that library is loaded in place of the system's libcurl.
// With a proxy, every proxy variable of the environment names it (as a script's putenv
// would); without, they are all unset.
int lookup_in_child(const std::string& ca_bundle, const std::string& host,
                    const std::vector<std::string>& data, const char* curl_library_name = nullptr,
                    const char* environment_proxy = nullptr, const char* setting_proxy = nullptr) {
    // The mounts, environment and settings changed below stay in the child, so every call starts
    // from the test process's untouched module state.
    pid_t pid = fork();
    if (pid == 0) {
        // A lookup that lost its time limit would hang the suite; this ends it as a failure.
        alarm(20);
        int rc = trust_only(ca_bundle);
        if (rc != 0) _exit(rc);
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        if (environment_proxy != nullptr)
            for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                setenv(name, environment_proxy, 1);
        module_settings()->hash_lookup_host = host.c_str();
        module_settings()->hash_lookup_proxy = setting_proxy;
        // Comes before hash_lookup_init and the first lookup, so that they meet this library's
        // outcome and not the system's. The check for an early load is skipped in that case, since
        // the load was asked for here.
        if (curl_library_name != nullptr) curl_library_load(curl_library_name);
        if (hash_lookup_init() != 0) _exit(kChildNoInit);
        // Module start makes the body only; libcurl waits for the first lookup.
        if (curl_library_name == nullptr && curl_library_loaded() != nullptr) _exit(kChildCurlLoadedEarly);
        // -1 stands for no lookup yet. The first verdict is stored unchecked and each later one
        // must equal it: white, unknown ends the child with 23.
        int verdict = -1;
        for (const std::string& bytes : data) {
            DataBuffer* buffer = data_buffer_new(bytes.size());
            memcpy(buffer->bytes, bytes.data(), bytes.size());
            buffer->length = bytes.size();
            int v = hash_lookup_check(buffer);
            data_buffer_free(buffer);
            if (verdict >= 0 && v != verdict) _exit(kChildVerdictsDiffer);
            verdict = v;
        }
        hash_lookup_cleanup();
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // test process, and does not flush its copied output buffers a second time.
        _exit(verdict);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, such as the one from alarm, gives -1. That is neither a verdict
    // nor a kChild code, so the caller's comparison fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One temporary directory and one set of certificates serve a whole suite, while the log is named
// for the current test. LookupServiceAnswers inherits the static set-up and tear-down, which run
// again for it as a suite of its own. A certificate error is kept as text in SetUpTestSuite and
// fails each test in SetUp.
class LookupService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_ = new test_support::TempDir;
        dir_ = temp_->path();
        certificate_error_ = make_test_certificates(dir_);
    }
    static void TearDownTestSuite() {
        delete temp_;
        temp_ = nullptr;
    }

    void SetUp() override {
        // Tested before the certificate error, so a run without root reports skipped tests
        // whatever became of the certificates.
        if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
        ASSERT_EQ(certificate_error_, "");
        log_ = dir_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        // The log gathers the requests of a test one after the other, and some tests count them,
        // so a leftover file must not be there at the start.
        unlink(log_.c_str());
    }

    // The stub lives until the child has been waited for. The port check is an EXPECT because
    // GoogleTest's ASSERT macros return without a value and do not compile in a function that
    // gives an int. The ca name is relative to dir_, so other/ca.pem selects a different
    // authority.
    int lookup(StubBehaviour behaviour, const std::string& reply, const std::string& ca = "ca.pem") {
        HttpsStub stub(dir_, behaviour, reply, log_);
        EXPECT_NE(stub.port(), 0);
        return lookup_in_child(dir_ + "/" + ca, "127.0.0.1:" + std::to_string(stub.port()), {"abc"});
    }

    static inline test_support::TempDir* temp_ = nullptr;
    static std::string dir_;
    static std::string certificate_error_;
    std::string log_;
};

std::string LookupService::dir_;
std::string LookupService::certificate_error_;

TEST_F(LookupService, PostsTheBodyAndReadsTheVerdict) {
    const std::string black = std::string(R"({"black": [")") + kAbcSha256 + R"("], "white": []})";
    ASSERT_EQ(lookup(StubBehaviour::kReply, http_answer(200, black)), kLookupBlack);

    std::string request = read_file(log_);
    // Searching backwards from position 0 can match just there, so this tests for a prefix.
    EXPECT_EQ(request.rfind("POST /api/hashes/check?server_id=ZENTRIXAV&indexed=1 HTTP/1.1\r\n", 0), 0u)
        << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
    // 13 bytes up to the opening quote of the hash, 64 hex digits and 3 closing bytes make 80.
    EXPECT_NE(request.find("\r\nContent-Length: 80\r\n"), std::string::npos) << request;
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    // The body is taken up to the end of the log, so equality also rules out stray bytes after it
    // or a second request.
    EXPECT_EQ(body, std::string(R"({"hashes": [")") + kAbcSha256 + R"("]})");
}

// The empty text between two equal ones makes a stale hash or a body that was not rewound visible
// as a wrong second or third entry.
TEST_F(LookupService, TheReusedHandleSendsEachHashInTurn) {
    HttpsStub stub(dir_, StubBehaviour::kReply, http_answer(200, R"({"white": ["h"]})"), log_);
    ASSERT_NE(stub.port(), 0);
    ASSERT_EQ(
        lookup_in_child(dir_ + "/ca.pem", "127.0.0.1:" + std::to_string(stub.port()), {"abc", "", "abc"}),
        kLookupWhite);
    // SHA-256 of the empty text (FIPS 180-4 test vector).
    const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    std::string log = read_file(log_);
    std::vector<std::string> bodies;
    // A blank line ends each request's head and the body follows it. The bodies hold no blank line
    // themselves, so the next match belongs to the next request.
    for (size_t at = log.find("\r\n\r\n"); at != std::string::npos; at = log.find("\r\n\r\n", at + 4))
        bodies.push_back(log.substr(at + 4, kLookupBodyLength));
    EXPECT_EQ(bodies, (std::vector<std::string>{std::string(R"({"hashes": [")") + kAbcSha256 + R"("]})",
                                                R"({"hashes": [")" + empty_sha256 + R"("]})",
                                                std::string(R"({"hashes": [")") + kAbcSha256 + R"("]})"}));
}

TEST_F(LookupService, TheEnvironmentsProxyIsNeverUsedTheSettingsIs) {
    const std::string black = std::string(R"({"black": [")") + kAbcSha256 + R"("]})";
    // Port 1 on the loopback: nothing listens, a transfer through it fails at once.
    const char* dead = "http://127.0.0.1:1";
    HttpsStub stub(dir_, StubBehaviour::kReply, http_answer(200, black), log_);
    ASSERT_NE(stub.port(), 0);
    std::string host = "127.0.0.1:" + std::to_string(stub.port());
    // All four proxy variables name the dead port here and the setting is null, so a black verdict
    // means the lookup went straight to the stub.
    EXPECT_EQ(lookup_in_child(dir_ + "/ca.pem", host, {"abc"}, nullptr, dead), kLookupBlack)
        << "the environment's proxy variables rerouted the lookup";
    // Now just the setting names the dead port. The stub would still answer black, so getting no
    // verdict shows that the transfer went to the proxy.
    EXPECT_EQ(lookup_in_child(dir_ + "/ca.pem", host, {"abc"}, nullptr, nullptr, dead), kLookupUnknown)
        << "the proxy of hash_lookup_proxy was not used";
}

// reply is what the stub sends, status included; it is empty for the two behaviours that are
// expected to run into the time limit.
struct ServiceCase {
    const char* name;
    StubBehaviour behaviour;
    std::string reply;
    int verdict;
};

// Replies run to 70,000 bytes and more, so a failure prints the name alone.
void PrintTo(const ServiceCase& c, std::ostream* os) {
    *os << c.name;
}

// LookupService is already a Test, so the parameter comes from WithParamInterface; TestWithParam
// would add a second Test base.
class LookupServiceAnswers : public LookupService, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(LookupServiceAnswers, GivesItsVerdict) {
    EXPECT_EQ(lookup(GetParam().behaviour, GetParam().reply), GetParam().verdict);
}

// Several rows put a filled list where it must not count. The answer past the bound has its black
// list at the front, so reading the part that had arrived would give black, and the 500 and 404
// pages hold valid lists. The silent and the trickling stub need the lookup's own time limit to
// end the transfer before the child's 20-second alarm does.
INSTANTIATE_TEST_SUITE_P(
    Stub, LookupServiceAnswers,
    ::testing::Values(
        ServiceCase{"white", StubBehaviour::kReply, http_answer(200, R"({"black": [], "white": ["h"]})"),
                    kLookupWhite},
        ServiceCase{"unknown", StubBehaviour::kReply, http_answer(200, R"({"black": [], "white": []})"),
                    kLookupUnknown},
        ServiceCase{"malformed_json", StubBehaviour::kReply, http_answer(200, R"({"black": nul] "white)"),
                    kLookupUnknown},
        ServiceCase{"empty_answer", StubBehaviour::kReply, http_answer(200, ""), kLookupUnknown},
        // Parts of a long answer used to be dropped when they did not fit.
        ServiceCase{"long_answer_black_at_its_end", StubBehaviour::kReply,
                    http_answer(200, "{\"pad\": \"" + std::string(40000, 'p') + "\", \"black\": [\"h\"]}"),
                    kLookupBlack},
        ServiceCase{"answer_past_the_bound", StubBehaviour::kReply,
                    http_answer(200, "{\"black\": [\"h\"], \"pad\": \"" + std::string(70000, 'p') + "\"}"),
                    kLookupUnknown},
        // An error page is not the service's verdict, whatever it holds.
        ServiceCase{"server_error_status", StubBehaviour::kReply, http_answer(500, R"({"black": ["h"]})"),
                    kLookupUnknown},
        ServiceCase{"not_found_status", StubBehaviour::kReply, http_answer(404, R"({"white": ["h"]})"),
                    kLookupUnknown},
        ServiceCase{"never_answers", StubBehaviour::kSilent, "", kLookupUnknown},
        ServiceCase{"answers_too_slowly", StubBehaviour::kTrickle, "", kLookupUnknown}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LookupService, RefusesAPeerItCannotVerify) {
    // The stub answers black, but the trusted authority is not the one that signed it.
    const std::string black = http_answer(200, R"({"black": ["h"]})");
    // Each certificate set has its own ca.pem, so the second one needs a directory of its own to
    // leave the stub's files in dir_ as they are.
    std::string other = dir_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(make_test_certificates(other), "");
    EXPECT_EQ(lookup(StubBehaviour::kReply, black, "other/ca.pem"), kLookupUnknown);
    // The same stub and answer with the right authority: the refusal was the certificate's.
    EXPECT_EQ(lookup(StubBehaviour::kReply, black), kLookupBlack);
}

TEST_F(LookupService, NoHostMeansNoLookup) {
    const std::string black = http_answer(200, R"({"black": ["h"]})");
    HttpsStub stub(dir_, StubBehaviour::kReply, black, log_);
    ASSERT_NE(stub.port(), 0);
    EXPECT_EQ(lookup_in_child(dir_ + "/ca.pem", "", {"abc"}), kLookupUnknown);
    // A lookup with the host, made after, reaches the stub: the log then holds exactly one request.
    EXPECT_EQ(lookup_in_child(dir_ + "/ca.pem", "127.0.0.1:" + std::to_string(stub.port()), {"abc"}),
              kLookupBlack);
    std::string log = read_file(log_);
    EXPECT_EQ(log.find("POST "), 0u);
    // The first request starts at 0, so a search from 1 finds a second one if the call without a
    // host had sent it.
    EXPECT_EQ(log.find("POST ", 1), std::string::npos);
}

TEST_F(LookupService, WithoutLibcurlTheDataGetsNoVerdict) {
    const std::string black = http_answer(200, R"({"black": ["h"]})");
    HttpsStub stub(dir_, StubBehaviour::kReply, black, log_);
    ASSERT_NE(stub.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(stub.port());
    // Two lookups, because the one after a failed load must end the same way; a different second
    // verdict would come back as kChildVerdictsDiffer.
    EXPECT_EQ(lookup_in_child(dir_ + "/ca.pem", host, {"abc", "abc"}, "libvexa-no-such-curl.so.4"),
              kLookupUnknown);
    // The same stub with libcurl present answers black: the log then holds exactly one request.
    EXPECT_EQ(lookup_in_child(dir_ + "/ca.pem", host, {"abc"}), kLookupBlack);
    std::string log = read_file(log_);
    EXPECT_EQ(log.find("POST "), 0u);
    EXPECT_EQ(log.find("POST ", 1), std::string::npos);
}

}  // namespace
