/*
 * Checks the command-line reader: registering flags, parsing arguments, the messages for bad ones
 * and the usage text. Tests register flags with pointers into local variables, parse a word list
 * and then look at those variables, the outcome and the printed text. A table covers single
 * parses; separate tests cover leftover words, the usage layout and the number and truth-value
 * readers by themselves.
 */
#include "maintenance/common/flagset.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vexa::maint {
namespace {

// The starting count and wait differ from the defaults in makeSet, so a parse without arguments
// proves that the registered defaults reach the variables.
struct Flags {
    std::string name;
    bool verbose = false;
    uint64_t count = 0;
    Duration wait{};
};

// The returned set keeps writing through pointers into f, so f must outlive it.
FlagSet makeSet(Flags& f) {
    FlagSet set("tool");
    set.addString("name", &f.name, "zed", "Name to use");
    set.addBool("verbose", &f.verbose, false, "Talk more");
    set.addUint("count", &f.count, 7, "How many");
    set.addDuration("wait", &f.wait, std::chrono::minutes(5), "How long");
    return set;
}

// The defaults repeat those of makeSet, so a row names only what its arguments change; the two
// must be altered together.
struct ParseCase {
    const char* label;
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string error;  // first output line on an error
    std::string name = "zed";
    bool verbose = false;
    uint64_t count = 7;
    Duration wait = std::chrono::minutes(5);
};

class FlagParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagParse, ReadsValuesOrFails) {
    const ParseCase& c = GetParam();
    Flags f;
    FlagSet set = makeSet(f);
    std::ostringstream out;
    ASSERT_EQ(set.parse(c.args, out), c.outcome) << out.str();
    if (c.outcome == ParseOutcome::error) {
        EXPECT_EQ(set.errorMessage(), c.error);
        // The error must be the whole first line, which the added line end ensures; the usage text
        // comes after it.
        EXPECT_EQ(out.str().substr(0, c.error.size() + 1), c.error + "\n");
        EXPECT_NE(out.str().find("Usage of tool:\n"), std::string::npos);
        return;
    }
    if (c.outcome == ParseOutcome::help) {
        // rfind with position 0 matches only at the very start, so help prints the usage with no
        // error line above it.
        EXPECT_EQ(out.str().rfind("Usage of tool:\n", 0), 0u);
        return;
    }
    // A successful parse prints nothing.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.verbose, c.verbose);
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.wait, c.wait);
}

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A switch never takes the following word: in "-verbose false -name=x" the word false ends the
// flags, so verbose is true and name stays zed. Numbers follow their prefix, so 0x10 gives 16, and
// 08 is a parse error because the leading 0 means octal. Both overflow rows hold 2 to the power
// 64, one more than fits. Help ends the parse with its own outcome, even when valid flags follow.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagParse,
    ::testing::Values(
        ParseCase{"defaults", {}, ParseOutcome::ok, ""},
        ParseCase{
            "equals", {"-name=a", "-count=3", "-wait=48h"}, ParseOutcome::ok, "", "a", false, 3, hours(48)},
        ParseCase{"separate",
                  {"-name", "b", "-count", "0x10", "-wait", "1m30s"},
                  ParseOutcome::ok,
                  "",
                  "b",
                  false,
                  16,
                  seconds(90)},
        ParseCase{"double dash", {"--name=c", "--verbose"}, ParseOutcome::ok, "", "c", true},
        ParseCase{"bool value", {"-verbose=false"}, ParseOutcome::ok, "", "zed", false},
        ParseCase{
            "bool takes no next arg", {"-verbose", "false", "-name=x"}, ParseOutcome::ok, "", "zed", true},
        ParseCase{"terminator", {"-verbose", "--", "-name=x"}, ParseOutcome::ok, "", "zed", true},
        ParseCase{"empty string value", {"-name="}, ParseOutcome::ok, "", ""},
        ParseCase{"short wait", {"-wait=250ms"}, ParseOutcome::ok, "", "zed", false, 7, milliseconds(250)},
        ParseCase{"unknown", {"-nmae=x"}, ParseOutcome::error, "flag provided but not defined: -nmae"},
        ParseCase{"missing argument", {"-name"}, ParseOutcome::error, "flag needs an argument: -name"},
        ParseCase{"bad uint",
                  {"-count=-1"},
                  ParseOutcome::error,
                  "invalid value \"-1\" for flag -count: parse error"},
        ParseCase{"uint overflow",
                  {"-count=18446744073709551616"},
                  ParseOutcome::error,
                  "invalid value \"18446744073709551616\" for flag -count: value out of range"},
        ParseCase{"hex overflow",
                  {"-count=0x10000000000000000"},
                  ParseOutcome::error,
                  "invalid value \"0x10000000000000000\" for flag -count: value out of range"},
        // A digit outside the base is malformed, however large the number.
        ParseCase{"octal digit 8",
                  {"-count=08"},
                  ParseOutcome::error,
                  "invalid value \"08\" for flag -count: parse error"},
        ParseCase{"octal digit 9 and long",
                  {"-count=0999999999999999999999"},
                  ParseOutcome::error,
                  "invalid value \"0999999999999999999999\" for flag -count: parse error"},
        ParseCase{"bad duration",
                  {"-wait", "5"},
                  ParseOutcome::error,
                  "invalid value \"5\" for flag -wait: parse error"},
        ParseCase{"bad bool",
                  {"-verbose=yes"},
                  ParseOutcome::error,
                  "invalid boolean value \"yes\" for -verbose: parse error"},
        ParseCase{"bad syntax", {"---name"}, ParseOutcome::error, "bad flag syntax: ---name"},
        ParseCase{"bad syntax equals", {"-=x"}, ParseOutcome::error, "bad flag syntax: -=x"},
        ParseCase{"help", {"-h"}, ParseOutcome::help, ""},
        ParseCase{"long help", {"--help", "-name=x"}, ParseOutcome::help, ""}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "double dash"
        // becomes double_dash. Labels must still differ after that change, since names have to be
        // unique.
        std::string n = info.param.label;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Everything from the first plain word on is left over, even a word that looks like a flag, so
// -name=x is kept as text and name stays zed.
TEST(FlagParse, StopsAtFirstNonFlagAndKeepsTheRest) {
    Flags f;
    FlagSet set = makeSet(f);
    std::ostringstream out;
    ASSERT_EQ(set.parse({"-verbose", "file", "-name=x"}, out), ParseOutcome::ok);
    EXPECT_EQ(f.name, "zed");
    EXPECT_EQ(set.remaining(), (std::vector<std::string>{"file", "-name=x"}));
}

// Flags are registered out of alphabetical order on purpose for this check, because the usage text
// must sort them itself.
TEST(FlagUsage, ListsFlagsSortedWithTypesAndNonZeroDefaults) {
    Flags f;
    FlagSet set("tool");
    set.addString("name", &f.name, "zed", "Name to use");
    // An empty string is a zero default, so its line must not mention one; the same goes for the
    // false of verbose.
    std::string empty;
    set.addString("empty", &empty, "", "Nothing by default");
    set.addBool("verbose", &f.verbose, false, "Talk more");
    bool on = false;
    // A true default is shown. A switch has no type word, and for this one-letter name the help
    // text stays on the same line, where the longer -verbose moves it to the next.
    set.addBool("x", &on, true, "One letter");
    set.addUint("count", &f.count, 7, "How many");
    set.addDuration("wait", &f.wait, std::chrono::minutes(5), "How long");
    std::ostringstream out;
    set.printUsage(out);
    // The comparison is exact, down to the four blanks and tab before the help text. String
    // defaults are quoted, numbers are not, and the duration appears in its formatted form, 5m0s.
    EXPECT_EQ(out.str(),
              "Usage of tool:\n"
              "  -count uint\n    \tHow many (default 7)\n"
              "  -empty string\n    \tNothing by default\n"
              "  -name string\n    \tName to use (default \"zed\")\n"
              "  -verbose\n    \tTalk more\n"
              "  -wait duration\n    \tHow long (default 5m0s)\n"
              "  -x\tOne letter (default true)\n");
}

// The prefix picks the base: 0o17 and 017 are both 1 * 8 + 7 = 15, and 0b101 is 4 + 1 = 5.
TEST(FlagValues, UnsignedAndBoolTexts) {
    EXPECT_EQ(parseUnsigned("50"), 50u);
    EXPECT_EQ(parseUnsigned("0o17"), 15u);
    EXPECT_EQ(parseUnsigned("017"), 15u);
    EXPECT_EQ(parseUnsigned("0b101"), 5u);
    // A lone 0 is the number itself and not an octal prefix with its digits missing.
    EXPECT_EQ(parseUnsigned("0"), 0u);
    // Empty text, trailing letters and a sign, even a plus, are refused as a whole; no leading
    // part such as the 12 of 12a is taken.
    EXPECT_FALSE(parseUnsigned(""));
    EXPECT_FALSE(parseUnsigned("12a"));
    EXPECT_FALSE(parseUnsigned("+1"));
    EXPECT_EQ(parseBool("T"), true);
    EXPECT_EQ(parseBool("0"), false);
    EXPECT_FALSE(parseBool("on"));
}

}  // namespace
}  // namespace vexa::maint
