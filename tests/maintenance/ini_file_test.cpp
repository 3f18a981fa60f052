/*
 * Checks how IniFile reads, edits and writes ini text, with the module's own reading rules as the
 * measure. Parameterised cases run the same text through IniFile and through the restated module
 * reader, and both must give the same value. The later tests change a parsed file with set and
 * remove and compare the text that serialize returns, compact for false and aligned for true.
 * Values that would not read back the same must make serialize fail.
 */
#include "maintenance/iniblend/ini_file.h"

#include <gtest/gtest.h>

#include "tests/maintenance/module_ini_reference.h"
#include "tests/maintenance/test_util.h"

namespace iniblend {
namespace {

using vexa::maint::testing::TempDir;

// Uses EXPECT rather than ASSERT because an ASSERT macro cannot return from a function that yields
// a value. A parse error is recorded and the test goes on with whatever value the result holds.
IniFile parse(const std::string& text) {
    auto r = IniFile::parse(text);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.value;
}

// The label becomes part of the test name, so it must be unique and made of letters, digits and
// underscores. An empty optional means the key is absent, which differs from a key with an empty
// value.
struct ReadCase {
    const char* label;
    std::string text;
    std::string key;
    std::optional<std::string> value;
};

class ModuleReadingRules : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ModuleReadingRules, ValueAsTheModuleReadsIt) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(parse(c.text).get(c.key), c.value);
    // The reference reader of the module agrees.
    TempDir dir;
    auto module = testing::moduleRead(dir.write("m.ini", c.text));
    auto it = module.find(c.key);
    EXPECT_EQ(it == module.end() ? std::nullopt : std::optional<std::string>(it->second), c.value);
}

// In split_long_line, "k=" plus 29,997 characters is 29,999 bytes, one full piece for the line
// reader, so "tail=9" starts the next piece and counts as a key of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleReadingRules,
    ::testing::Values(
        ReadCase{"plain", "a=1\n", "a", "1"},
        ReadCase{"blanks_trimmed", "  block_post_data_size \t=  2k \r\n", "block_post_data_size", "2k"},
        ReadCase{"first_equals", "k=a=b\n", "k", "a=b"}, ReadCase{"later_line_wins", "k=1\nk=2\n", "k", "2"},
        ReadCase{"quotes_kept", "k=\"on\"\n", "k", "\"on\""},
        ReadCase{"no_inline_comment", "k=on ; really\n", "k", "on ; really"},
        ReadCase{"hash_is_value", "k=a#b\n", "k", "a#b"},
        ReadCase{"semicolon_line_is_key", "; k=1\n", "; k", "1"},
        ReadCase{"comment_without_equals", "; nothing here\n", "; nothing here", std::nullopt},
        ReadCase{"no_continuation", "k=a\\\nb=c\n", "k", "a\\"},
        ReadCase{"backquotes_kept", "k=`x`\n", "k", "`x`"}, ReadCase{"empty_value", "k=\n", "k", ""},
        ReadCase{"carriage_return_inside", "k=a\rb=c\n", "k", "a\rb=c"},
        ReadCase{"last_line_without_end", "k=v", "k", "v"},
        ReadCase{"split_long_line", "k=" + std::string(29997, 'x') + "tail=9\n", "tail", "9"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IniFile, SectionsEndTheDefaultSection) {
    IniFile f = parse("a=1\n[extra]\nb=2\n");
    EXPECT_EQ(f.keys(), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(f.has("b"));
}

TEST(IniFile, ZeroByteIsRefused) {
    // The length 9 is given because building the string from the bare literal would stop at the
    // zero byte.
    auto r = IniFile::parse(std::string("a=1\nb=\0x\n", 9));
    EXPECT_EQ(r.err.message(), "zero byte in line 2");
}

TEST(IniFile, CompactWriteKeepsEveryOtherLine) {
    IniFile f = parse("# head\r\n a = 1 \n\nk=\"q\"\n[s]\n x = y\n");
    auto out = f.serialize(false);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.value, "# head\na=1\n\nk=\"q\"\n[s]\nx=y\n");
}

TEST(IniFile, SetChangesInPlaceOrAddsBeforeTheBlankLinesOfTheSection) {
    IniFile f = parse("a=1\nb=2\n\n[s]\nc=3\n");
    f.set("a", "9");
    f.set("n", "new");
    EXPECT_EQ(f.serialize(false).value, "a=9\nb=2\nn=new\n\n[s]\nc=3\n");
    IniFile dup = parse("a=1\na=2\n");
    dup.set("a", "3");  // the line the module reads
    EXPECT_EQ(dup.serialize(false).value, "a=1\na=3\n");
    // Removing takes out both lines of the key, while set changed just the last one.
    dup.remove("a");
    EXPECT_EQ(dup.serialize(false).value, "");
}

TEST(IniFile, PrettyAlignsTheEqualsSignsPerSection) {
    IniFile f = parse("mode=block\nsend_statistics=on\n[s]\nab=1\n");
    // The width is that of the longest key in the section: 15 for send_statistics, so mode gets 11
    // extra blanks, while ab in [s] gets none.
    EXPECT_EQ(f.serialize(true).value, "mode            = block\nsend_statistics = on\n[s]\nab = 1\n");
}

TEST(IniFile, UnrepresentableValuesFailTheWrite) {
    IniFile f = parse("a=1\n");
    for (std::string bad :
         {std::string("two\nlines"), std::string("cr\r"), std::string(" lead"), std::string("z\0z", 3)}) {
        IniFile g = f;
        g.set("a", bad);
        EXPECT_TRUE(g.serialize(false).err) << bad;
    }
    IniFile k = f;
    // Written out, this would read back as key "x" with value "y=1".
    k.set("x=y", "1");
    EXPECT_TRUE(k.serialize(false).err);
    // Alignment could push a long value past the line the module reads whole.
    IniFile longLines = parse(std::string(20000, 'k') + "=1\nb=" + std::string(15000, 'v') + "\n");
    EXPECT_FALSE(longLines.serialize(false).err);
    // Padding "b" to 20,000 columns, plus " = " and 15,000 characters of value, makes 35,003
    // bytes, above the 29,999 of one piece.
    EXPECT_EQ(longLines.serialize(true).err.message(), "line of key \"b\" is too long for module.ini");
}

TEST(IniFile, RoundTripReadsTheSameForTheModule) {
    TempDir dir;
    // The key of 30,005 letters spans two pieces: the first 29,999 hold no "=", so the module
    // reader sees the remaining six letters as the key of "cut".
    std::string text = "# c\n a = 1\nb==2\ncr=x\ry\n\"q\" = \"v\"\n; x = y\nlong=" + std::string(29990, 'l') +
                       "\n" + std::string(30005, 'm') + "=cut\n" + "[s]\nc = 3\n\ttabbed\t=\tv\t\n";
    std::string before = dir.write("before.ini", text);
    auto out = parse(text).serialize(false);
    ASSERT_FALSE(out.err) << out.err.message();
    std::string after = dir.write("after.ini", out.value);
    EXPECT_EQ(testing::moduleRead(after), testing::moduleRead(before));
    auto pretty = parse(text).serialize(true);
    ASSERT_FALSE(pretty.err) << pretty.err.message();
    EXPECT_EQ(testing::moduleRead(dir.write("pretty.ini", pretty.value)), testing::moduleRead(before));
}

}  // namespace
}  // namespace iniblend
