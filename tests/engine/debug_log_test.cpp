// Debug log: line format, type layering, the 15,999-character cut and the file mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "engine/call_args.h"
#include "engine/debug_log.h"
#include "tests/support/temp_dir.h"

namespace {

// The logger adds a dot and the process id to the prefix it is given, so file_ is built the same
// way to find its output.
class DebugLog : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        prefix_ = dir_ + "/debug";
        file_ = prefix_ + "." + std::to_string(getpid());
    }
    // Reads the file afresh at each call, so a test can compare its content before and after a log
    // call. A missing file reads as empty text.
    std::string contents() {
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    test_support::TempDir temp_;
    std::string dir_, prefix_, file_;
};

TEST_F(DebugLog, CallArgumentsMakeOneStampedLine) {
    call_arg_reset();
    call_arg_add("a", 1);
    call_arg_add("b", 1);
    call_arg_add("c", 1);
    debug_log_call_args("f", prefix_.c_str());
    std::string text = contents();
    // The fraction runs from 0 to 999 without leading zeros, so a 7 is printed as .7 and not as
    // .007. A comma follows each argument, the last one included.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\.(0|[1-9]\d{0,2})\] FUNC PARAMS f:a,b,c,\n)")))
        << text;
    call_arg_reset();
    debug_log_call_args("f", prefix_.c_str());
    EXPECT_EQ(contents(), text) << "no arguments, nothing written";
}

// The line type adds a stamp and a newline, the text type adds neither, and another number such as
// 7 adds the newline alone. That is why alone and other end up on one line.
TEST_F(DebugLog, MessageTypes) {
    debug_log(prefix_.c_str(), kDebugLogLine, "one %d", 1);
    debug_log(prefix_.c_str(), kDebugLogText, "alone");
    debug_log(prefix_.c_str(), 7, "other");
    std::string text = contents();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\.\d+\] one 1\naloneother\n)"))) << text;
}

// Unlike the call arguments, an empty list still writes its line, with nothing after the colon. A
// null list writes nothing.
TEST_F(DebugLog, TextListLine) {
    TextList list{};
    textlist_append(&list, "x=1", nullptr, 3);
    textlist_append(&list, "y", nullptr, 1);
    debug_log_list(&list, "g", prefix_.c_str());
    TextList empty{};
    debug_log_list(&empty, "h", prefix_.c_str());
    debug_log_list(nullptr, "i", prefix_.c_str());
    textlist_free(&list);
    std::string text = contents();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\d+\.\d+\] FUNC PARAMS g:x=1,y,\n\[\d+\.\d+\] FUNC PARAMS h:\n)")))
        << text;
}

TEST_F(DebugLog, LongMessageCutTo15999) {
    std::string big(20000, 'm');
    // The text type adds no stamp or newline, so the file shows the cut message by itself: 15,999
    // characters, which with a terminator fill 16,000 bytes.
    debug_log(prefix_.c_str(), kDebugLogText, "%s", big.c_str());
    EXPECT_EQ(contents(), std::string(15999, 'm'));
}

TEST_F(DebugLog, PrivateModeAndNoFollow) {
    debug_log(prefix_.c_str(), kDebugLogLine, "x");
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the log's name is not followed.
    std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "keep"; }
    // The link needs the exact name the logger will build, process id included, or the call would
    // create an ordinary file beside it.
    std::string planted = dir_ + "/planted." + std::to_string(getpid());
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    debug_log((dir_ + "/planted").c_str(), kDebugLogLine, "secret");
    std::ifstream in(victim);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
}

// A log that cannot be opened must not disturb the caller: both calls return 0, and the null
// prefix must not fall back to the fixture's file.
TEST_F(DebugLog, UnwritablePlaceAndNullPrefixAreSilent) {
    EXPECT_EQ(debug_log("/nonexistent-dir/vexa/debug", kDebugLogLine, "x"), 0);
    EXPECT_EQ(debug_log(nullptr, kDebugLogLine, "x"), 0);
    EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
