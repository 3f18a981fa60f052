/*
 * Checks how YAML text becomes a YamlRulesFile: which values are accepted, what absent or null
 * ones turn into, and how errors are worded. Nearly every test decodes text in memory through one
 * of two helpers, Decode where success is expected and DecodeError where the error is the result.
 * Only the last test goes through the file system. Size checks use ASSERT before an element is
 * indexed where a wrong count would otherwise read past the end.
 */
#include "sigforge/yaml_rules_file.h"

#include <gtest/gtest.h>

namespace sigforge {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller therefore goes on with whatever was decoded.
YamlRulesFile Decode(const std::string& text) {
    YamlRulesFile file;
    const MaybeError error = YamlRulesFileDecode(text, file);
    EXPECT_FALSE(error) << text << " -> " << (error ? error->message : "");
    return file;
}

// The decoded file is thrown away; an empty result means that the text was accepted.
MaybeError DecodeError(const std::string& text) {
    YamlRulesFile file;
    return YamlRulesFileDecode(text, file);
}

TEST(YamlRulesFile, DecodesEveryKey) {
    // Block and flow style are mixed on purpose of coverage: both must reach the same fields. The
    // key preffix has to keep this spelling to be recognised.
    const YamlRulesFile f = Decode(R"(
signs: 12
danger: [eval, system]
writeloggers: [fwrite]
db_funcs: [mysqli_query]
preffix:
  - a: fopen
groups:
  - fopen: a
fp_rules:
  - fp_rule: {fp_id: 3, filename: x.php, detection: a, check_right: r, check_wrong: w}
rules_group:
  - group: {group_id: 2, group_name: g, app_name_id: 9, enabled: true}
rules:
  - rule:
      id: 0x10
      description: d
      detection: a
      check_right: cr
      check_wrong: cw
      level: 3
      group_id: 2
      check_buf: b
      file_op_name: n
      file_op_content: c
      check_fp: "no"
      check_fp_list: "1,2"
      check_ext: php
      script_ext: s
      danger_files: x
      target: fpa_negative
      action: LOG
      funcname: fopen
      check_block: yes
      check_block_excl: "0"
      check_mail: "1"
)");
    EXPECT_EQ(f.Signs, "12");
    EXPECT_EQ(f.Danger, (std::vector<std::string>{"eval", "system"}));
    EXPECT_EQ(f.DbFuncs.size(), 1u);
    ASSERT_EQ(f.Preffix.size(), 1u);
    // Each list item is a small map whose single pair is split up: a: fopen gives Key a and Value
    // fopen.
    EXPECT_EQ(f.Preffix[0].Key, "a");
    EXPECT_EQ(f.Preffix[0].Value, "fopen");
    ASSERT_EQ(f.FpRules.size(), 1u);
    EXPECT_EQ(f.FpRules[0].FpId, 3);
    EXPECT_EQ(f.FpRules[0].CheckWrong, "w");
    ASSERT_EQ(f.RulesGroup.size(), 1u);
    EXPECT_EQ(f.RulesGroup[0].AppNameId, 9);
    EXPECT_TRUE(f.RulesGroup[0].Enabled);
    ASSERT_EQ(f.Rules.size(), 1u);
    const auto& r = f.Rules[0];
    // The id is written as 0x10 above; integer fields interpret the base, unlike text fields.
    EXPECT_EQ(r.Id, 16);
    EXPECT_EQ(r.Level, 3);
    EXPECT_EQ(r.GroupId, 2);
    EXPECT_EQ(r.CheckFp, "no");
    EXPECT_EQ(r.CheckBlock, "yes");  // text fields take any scalar verbatim
    EXPECT_EQ(r.CheckBlockExcl, "0");
    EXPECT_EQ(r.CheckExt, "php");
    EXPECT_EQ(r.Target, "fpa_negative");
    EXPECT_EQ(r.CheckMail, "1");
}

TEST(YamlRulesFile, DefaultsNullsAndUnknownKeys) {
    // Text without any document is not an error and leaves every list empty.
    EXPECT_TRUE(Decode("").Rules.empty());
    EXPECT_TRUE(Decode("# only a comment\n").Danger.empty());
    // Null appears in three spellings here: a tilde, the word null and a missing value. Unknown
    // keys are skipped together with what is nested in them.
    const YamlRulesFile f = Decode(R"(
signs: ~
unknown_key: {deep: [1, 2]}
danger:
rules:
  - rule:
      id: null
      description: null
      future_key: 1
  -
  - other: 1
)");
    EXPECT_EQ(f.Signs, "");  // a null value is the zero value, not the text "null"
    EXPECT_TRUE(f.Danger.empty());
    // The bare dash and the item without a rule key still count, so code that walks Rules must
    // expect entries with default values.
    ASSERT_EQ(f.Rules.size(), 3u);
    EXPECT_EQ(f.Rules[0].Id, 0);
    EXPECT_EQ(f.Rules[0].Description, "");
}

// The second document is neither merged nor allowed to override the first.
TEST(YamlRulesFile, OnlyTheFirstDocumentCounts) {
    const YamlRulesFile f = Decode("signs: \"1\"\n---\nsigns: \"2\"\n");
    EXPECT_EQ(f.Signs, "1");
}

// A leading 0 means octal just as 0o does: 017 is 8 + 7 = 15. Underscores between digits are
// ignored, so 1_000 is 1000.
TEST(YamlRulesFile, IntegerSpellings) {
    const struct {
        const char* value;
        int64_t expected;
    } cases[] = {
        {"12", 12},  {"-3", -3},   {"+4", 4},       {"0x1F", 31}, {"0o17", 15},
        {"017", 15}, {"0b101", 5}, {"1_000", 1000}, {"0", 0},
    };
    for (const auto& c : cases) {
        const YamlRulesFile f = Decode(std::string("rules:\n  - rule: {id: ") + c.value + "}\n");
        ASSERT_EQ(f.Rules.size(), 1u);
        EXPECT_EQ(f.Rules[0].Id, c.expected) << c.value;
    }
}

// Read as typed values these would be 16, 1.5 and, in YAML 1.1, false. A text field must keep the
// spelling of the source, including the final zero and the case.
TEST(YamlRulesFile, TextFieldsTakeScalarsVerbatim) {
    const YamlRulesFile f = Decode("signs: 0x10\nrules:\n  - rule: {description: 1.50, check_fp: NO}\n");
    EXPECT_EQ(f.Signs, "0x10");
    EXPECT_EQ(f.Rules[0].Description, "1.50");
    EXPECT_EQ(f.Rules[0].CheckFp, "NO");
}

// Quoting makes "12" a string, so an integer field refuses it, and a quoted "true" is likewise no
// boolean. The id of twenty nines exceeds the 64-bit range and must fail, not wrap. The last two
// rows are broken YAML and fail before any field is matched to a type.
TEST(YamlRulesFile, ValuesOfTheWrongShapeAreErrors) {
    const struct {
        const char* text;
        const char* fragment;
    } cases[] = {
        {"rules:\n  - rule: {id: \"12\"}\n", "line 2: cannot unmarshal !!str `12` into int"},
        {"rules:\n  - rule: {id: twelve}\n", "cannot unmarshal !!str `twelve` into int"},
        {"rules:\n  - rule: {id: 1.5}\n", "into int"},
        {"rules:\n  - rule: {id: 99999999999999999999}\n", "into int"},
        {"rules:\n  - rule: {description: [a]}\n", "cannot unmarshal !!seq into string"},
        {"danger: eval\n", "cannot unmarshal !!str `eval` into []string"},
        {"danger: [[a]]\n", "into string"},
        {"preffix:\n  - a: [fopen]\n", "into string"},
        {"preffix: [fopen]\n", "into map[string]string"},
        {"rules_group:\n  - group: {enabled: \"true\"}\n", "into bool"},
        {"rules_group:\n  - group: {enabled: maybe}\n", "into bool"},
        {"rules: 5\n", "into []main.YamlRulesFileRule"},
        {"just text\n", "into main.YamlRulesFile"},
        {"rules: [\n", "yaml: line"},
        {"a: b: c\n", "yaml: line 1"},
    };
    for (const auto& c : cases) {
        const MaybeError error = DecodeError(c.text);
        // ASSERT is needed here, since the next line reads the message through the error.
        ASSERT_TRUE(error) << c.text;
        // Matching a fragment leaves the rest of the message free; only rows that spell out a line
        // number pin it.
        EXPECT_NE(error->message.find(c.fragment), std::string::npos) << c.text << " -> " << error->message;
    }
}

// With two pairs in one item, either may win, so the test accepts both keys. An empty map still
// yields an entry, which keeps the list at two.
TEST(YamlRulesFile, PrefixPairsTakeOnePair) {
    const YamlRulesFile f = Decode("preffix:\n  - {a: fopen, b: fwrite}\n  - {}\n");
    ASSERT_EQ(f.Preffix.size(), 2u);
    EXPECT_TRUE(f.Preffix[0].Key == "a" || f.Preffix[0].Key == "b");
    EXPECT_EQ(f.Preffix[1].Key, "");
    EXPECT_EQ(f.Preffix[1].Value, "");
}

// Here the whole message is compared: the operation, the path as given and the system's reason.
TEST(YamlRulesFile, ParseReportsAMissingFile) {
    YamlRulesFile f;
    const MaybeError error = YamlRulesFileParse("/nonexistent/rules.yaml", f);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "open /nonexistent/rules.yaml: no such file or directory");
}

}  // namespace
}  // namespace sigforge
