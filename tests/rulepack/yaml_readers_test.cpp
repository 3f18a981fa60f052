/*
 * Tests the readers that turn the sections of a rules.yaml into region records, string maps or
 * working rules. A test writes a small YAML file, runs a reader on it and inspects the result
 * through field offsets and next addresses. Several section readers have two modes: kYamlBuild
 * fills the target, and kYamlCheck compares a file with a target filled earlier, giving 0 for
 * agreement and 1 for a difference, so a build comes first. Input that a reader refuses outright
 * ends the process with code 255, so those cases run as exit tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/storage_records.h"
#include "engine/suffix_set.h"
#include "tests/rulepack/rulepack_test_util.h"
#include "rulepack/record_views.h"
#include "rulepack/working_rule.h"
#include "rulepack/yaml_rules.h"
#include "rulepack/yaml_sections.h"
#include "shared-storage/string_map.h"

namespace {

// One rule with the given keys (YAML lines at rule level), read into a region.
class OneRule : public ::testing::Test {
  protected:
    // Indents each line of keys by six spaces so that it lands beside group_id inside the rule.
    // The last line needs no line end, because a missing one is taken as the end of the string.
    // The null script map makes the reader return region rules. Repeated calls within a test
    // rewrite the same file but share one region.
    const void* read(const std::string& keys) {
        std::string yaml = "rules:\n  - rule:\n      group_id: 1\n";
        size_t start = 0;
        while (start < keys.size()) {
            size_t end = keys.find('\n', start);
            if (end == std::string::npos) end = keys.size();
            yaml += "      " + keys.substr(start, end - start) + "\n";
            start = end + 1;
        }
        return read_yaml_rules(dir_.write("rules.yaml", yaml).c_str(), region_.get(), nullptr,
                               dir_.path("").c_str());
    }
    TempDir dir_;
    TestRegion region_;
};

// A null expression is itself an expectation: no text and no pattern may be stored. A null prefix
// is simply not checked, while letter is compared in each case, so 0 demands that no letter was
// set.
struct DetectionCase {
    const char* value;
    int32_t trace_test;
    const char* expression;  // trace_test 0
    const char* prefix;      // trace_test 1
    char letter;             // trace_test 2
};

TEST_F(OneRule, DetectionForms) {
    // An expression gets a leading ^ unless it has one: r:abc becomes ^abc, and r:^abc$ stays as
    // it is. Text without a prefix counts as an expression, and so does an unknown prefix, which
    // remains part of it (^x:abc). After s: the text is kept literally, including the bar, and c:
    // keeps only the first character, x of xy.
    const DetectionCase cases[] = {
        {"r:abc", kTraceTestRegex, "^abc", nullptr, 0}, {"r:^abc$", kTraceTestRegex, "^abc$", nullptr, 0},
        {"abc", kTraceTestRegex, "^abc", nullptr, 0},   {"x:abc", kTraceTestRegex, "^x:abc", nullptr, 0},
        {"s:ab|", kTraceTestPrefix, nullptr, "ab|", 0}, {"c:xy", kTraceTestLetter, nullptr, nullptr, 'x'},
    };
    for (const DetectionCase& c : cases) {
        const void* rule = read(std::string("detection: \"") + c.value + "\"");
        ASSERT_NE(rule, nullptr) << c.value;
        EXPECT_EQ(storage_get_i32(rule, kRuleTraceTestOffset), c.trace_test) << c.value;
        if (c.expression) {
            EXPECT_STREQ(storage_get_text(rule, kRuleDetectionOffset), c.expression) << c.value;
            EXPECT_EQ(storage_get_i32(rule, kRuleDetectionStatusOffset), kPatternStatusStored) << c.value;
            EXPECT_GT(storage_get_u64(rule, kRuleDetectionCodeSizeOffset), 0u) << c.value;
        } else {
            EXPECT_EQ(storage_get_text(rule, kRuleDetectionOffset), nullptr) << c.value;
            EXPECT_EQ(storage_get_i32(rule, kRuleDetectionStatusOffset), kPatternStatusNone) << c.value;
        }
        if (c.prefix) {
            EXPECT_STREQ(storage_get_text(rule, kRuleTracePrefixOffset), c.prefix);
            EXPECT_EQ(storage_get_u64(rule, kRuleTracePrefixLengthOffset), strlen(c.prefix));
        }
        EXPECT_EQ((char)storage_get_u8(rule, kRuleTraceLetterOffset), c.letter) << c.value;
    }
    // A pattern that doesn't compile is no fatal error for the reader. The rule is still returned,
    // and the failure is visible only in its status field.
    const void* bad = read("detection: \"r:(open\"");
    EXPECT_EQ(storage_get_i32(bad, kRuleDetectionStatusOffset), kPatternStatusFailed);
}

// Studying some expressions gives no study data: the pattern is stored without any.
TEST_F(OneRule, PatternWithoutStudyData) {
    // An r: with nothing after it becomes the bare anchor ^, which compiles but yields no study
    // data. Code using the record must therefore accept a stored pattern with study size 0 and a
    // null study address; the rule read below shows the other state, where both are set.
    const void* rule = read("detection: \"r:\"");
    EXPECT_STREQ(storage_get_text(rule, kRuleDetectionOffset), "^");
    EXPECT_EQ(storage_get_i32(rule, kRuleDetectionStatusOffset), kPatternStatusStored);
    EXPECT_GT(storage_get_u64(rule, kRuleDetectionCodeSizeOffset), 0u);
    EXPECT_EQ(storage_get_u64(rule, kRuleDetectionStudySizeOffset), 0u);
    EXPECT_EQ(storage_get_address(rule, kRuleDetectionStudyOffset), nullptr);
    const void* studied = read("detection: \"r:abc\"");
    EXPECT_GT(storage_get_u64(studied, kRuleDetectionStudySizeOffset), 0u);
    EXPECT_NE(storage_get_address(studied, kRuleDetectionStudyOffset), nullptr);
}

TEST_F(OneRule, PrefixedConditions) {
    // Conditions treat their text differently from detection. Without a prefix, as in check_buf,
    // the kind stays none instead of becoming an expression, and r: adds no leading ^, so r:a.b is
    // stored as a.b. For script_ext the backslash is escaped twice, once for C++ and once for the
    // quoted YAML string, which leaves a single one in the stored text.
    const void* rule = read(
        "check_buf: abc\nfile_op_name: \"s:a.b\"\nfile_op_content: \"r:a.b\"\n"
        "script_ext: \"r:\\\\.phtml$\"");
    const void* check_buf = storage_field(rule, kRuleCheckBufOffset);
    EXPECT_EQ(storage_get_i32(check_buf, kConditionKindOffset), kConditionKindNone);
    const void* name = storage_field(rule, kRuleFileOpNameOffset);
    EXPECT_EQ(storage_get_i32(name, kConditionKindOffset), kConditionKindPrefix);
    EXPECT_STREQ(storage_get_text(name, kConditionTextOffset), "a.b");
    // The length counts the text after the prefix: s:a.b gives 3, not 5.
    EXPECT_EQ(storage_get_i32(name, kConditionLengthOffset), 3);
    const void* content = storage_field(rule, kRuleFileOpContentOffset);
    EXPECT_EQ(storage_get_i32(content, kConditionKindOffset), kConditionKindRegex);
    EXPECT_STREQ(storage_get_text(content, kConditionTextOffset), "a.b");
    EXPECT_EQ(storage_get_i32(content, kConditionStatusOffset), kPatternStatusStored);
    EXPECT_EQ(storage_get_i32(rule, kRuleScriptExtKindOffset), kScriptExtKindRegex);
    EXPECT_STREQ(storage_get_text(rule, kRuleScriptExtOffset), "\\.phtml$");
    EXPECT_EQ(storage_get_i32(rule, kRuleScriptExtStatusOffset), kPatternStatusStored);
}

// The offset names the field a key ends up in, which need not be its own: check_block and
// check_block_excl write different values to the same one.
struct WordCase {
    const char* keys;
    size_t offset;
    int32_t expected;
};

TEST_F(OneRule, WordValues) {
    // The check_fp field is stored inverted: yes and 1 give 0, while 0, no and false give 1.
    // Target words separated by a comma combine into one number, here 10, and an unknown word adds
    // nothing. Action words are case-sensitive, so lower-case block leaves the action at none, and
    // NOLOG is stored as kRuleActionLog.
    const WordCase cases[] = {
        {"check_fp: yes", kRuleNoFpCheckOffset, 0},
        {"check_fp: 1", kRuleNoFpCheckOffset, 0},
        {"check_fp: 0", kRuleNoFpCheckOffset, 1},
        {"check_fp: no", kRuleNoFpCheckOffset, 1},
        {"check_fp: \"false\"", kRuleNoFpCheckOffset, 1},
        {"target: fpa_negative, before_execution_negative", kRuleTargetOffset, 10},
        {"target: fpa_negative_only", kRuleTargetOffset, 4},
        {"target: nonsense", kRuleTargetOffset, 0},
        {"action: NOLOG", kRuleActionOffset, kRuleActionLog},
        {"action: BLOCK", kRuleActionOffset, kRuleActionBlock},
        {"action: KILL", kRuleActionOffset, kRuleActionKill},
        {"action: block", kRuleActionOffset, kRuleActionNone},
        {"level: 7", kRuleLevelOffset, 7},
        {"check_mail: 1", kRuleCheckMailOffset, 1},
        {"check_block: \"yes\"", kRuleCheckBlockOffset, kCheckBlockOn},
        {"check_block_excl: \"true\"", kRuleCheckBlockOffset, kCheckBlockExcl},
        {"check_block: 0", kRuleCheckBlockOffset, kCheckBlockNone},
    };
    for (const WordCase& c : cases) {
        const void* rule = read(c.keys);
        ASSERT_NE(rule, nullptr) << c.keys;
        EXPECT_EQ(storage_get_i32(rule, c.offset), c.expected) << c.keys;
    }
    // A rule without an action key must end up with the same value as one with an unknown action
    // word. The id is read as 64 bits, unlike the 32-bit fields in the table.
    const void* none = read("id: 5");
    EXPECT_EQ(storage_get_i32(none, kRuleActionOffset), kRuleActionNone);
    EXPECT_EQ(storage_get_i64(none, kRuleIdOffset), 5);
}

TEST_F(OneRule, FuncnamesAndRuleOrder) {
    // Blanks around the commas are dropped and a repeated name counts once, so this funcname gives
    // two entries. The rules themselves stay in file order, with the first one returned and the
    // second reached through its next address.
    const char* yaml =
        "rules:\n"
        "  - rule:\n      id: 1\n      funcname: system , exec,system\n"
        "  - rule:\n      id: 2\n";
    const void* first = read_yaml_rules(dir_.write("rules.yaml", yaml).c_str(), region_.get(), nullptr, "");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(storage_get_i64(first, kRuleIdOffset), 1);
    StrMap names;
    // Copies only the map's own structure out of the region; whatever its pointers refer to stays
    // where it is, so the region must outlive the copy.
    memcpy(&names, storage_get_address(first, kRuleFuncnamesOffset), sizeof names);
    EXPECT_EQ(names.entry_count, 2u);
    EXPECT_NE(strmap_get(&names, "system"), nullptr);
    EXPECT_NE(strmap_get(&names, "exec"), nullptr);
    EXPECT_EQ(storage_get_i32(first, kRuleHasFuncnamesOffset), 1);
    const void* second = storage_get_address(first, kRuleNextOffset);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(storage_get_i64(second, kRuleIdOffset), 2);
    // Every rule has a funcnames map, empty without funcname.
    ASSERT_NE(storage_get_address(second, kRuleFuncnamesOffset), nullptr);
    memcpy(&names, storage_get_address(second, kRuleFuncnamesOffset), sizeof names);
    EXPECT_EQ(names.entry_count, 0u);
    EXPECT_EQ(storage_get_address(second, kRuleNextOffset), nullptr);
}

// Each word in danger_files is the ending of a list file's name: one stands for
// suspicious_files_list.one in the directory passed to the reader. The lists are merged into one
// suffix set.
TEST_F(OneRule, DangerFilesFromSuspiciousLists) {
    dir_.write("suspicious_files_list.one", "wp-config.php\n");
    dir_.write("suspicious_files_list.two", "config.php\n.env.php\n");
    const void* rule = read("danger_files: one, two");
    EXPECT_EQ(storage_get_i32(rule, kRuleHasDangerFilesOffset), 1);
    SuffixSet set = load_suffix_set(rule, kRuleDangerFilesOffset);
    // Three lines give two entries because wp-config.php already ends in config.php and is covered
    // by it.
    EXPECT_EQ(set.count, 2u);
    EXPECT_GE(suffix_set_find(&set, "config.php", 10), 0);
    // The lookup wants the entry itself rather than any stored suffix of the name, so the dropped
    // wp-config.php is not found.
    EXPECT_LT(suffix_set_find(&set, "wp-config.php", 13), 0);
}

// Keys after `script:` belong to the same rule, not to the rule before it.
TEST(ScriptRules, KeysAfterScriptStayWithTheirRule) {
    TempDir dir;
    // Rules 1 and 4 check what is left out: one has no script and the other an empty one, and
    // neither may reach the map. Rule 2 puts level and group_id after script, so a reader that
    // filed those keys under the previous rule would lose them here.
    const char* yaml =
        "rules:\n"
        "  - rule:\n      id: 1\n      level: 1\n"
        "  - rule:\n      id: 2\n      script: /a.php\n      level: 9\n      group_id: 4\n"
        "  - rule:\n      id: 3\n      script: /a.php\n"
        "  - rule:\n      id: 4\n      script: \"\"\n";
    StrMap scripts{};
    // With a script map the results go there and the return value is null, even though the file
    // has rules without a script. No region is passed, so nothing can be stored in one.
    EXPECT_EQ(read_yaml_rules(dir.write("rules.yaml", yaml).c_str(), nullptr, &scripts, ""), nullptr);
    ASSERT_EQ(scripts.entry_count, 1u);
    WorkingRule* newest = nullptr;
    // The map's value holds a pointer to the head of a list. Rules for the same script are put in
    // front, so rule 3 comes before rule 2.
    memcpy(&newest, strmap_get(&scripts, "/a.php"), sizeof newest);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->id, 3);
    ASSERT_NE(newest->next, nullptr);
    EXPECT_EQ(newest->next->id, 2);
    EXPECT_EQ(newest->next->level, 9);
    EXPECT_EQ(newest->next->group_id, 4);
    EXPECT_EQ(newest->next->next, nullptr);
    // These working rules don't belong to a region that would release them, so the test has to
    // free the map itself.
    script_map_free(&scripts);
}

TEST(YamlSections, PreffixFirstPairWinsAndCheckAcceptsIt) {
    TempDir dir;
    TestRegion region;
    std::string path = dir.write("rules.yaml",
                                 "preffix:\n  - a: fopen\n  - b: system\n  - c: fopen\n"
                                 "danger:\n  - system\n  - ghost\n");
    StrMap functions{};
    EXPECT_EQ(read_yaml_preffix(path.c_str(), &functions, region.get(), kYamlBuild), 0);
    // The first character is the key of the first pair for that name: fopen appears under a and c
    // and keeps a. The danger section then changes the middle character from s to d, as in bd0 for
    // system, and skips names the map doesn't have, so ghost is not added.
    EXPECT_STREQ(static_cast<const char*>(strmap_get(&functions, "fopen")), "as0");
    EXPECT_EQ(read_yaml_danger(path.c_str(), &functions, kYamlBuild), 0);
    EXPECT_STREQ(static_cast<const char*>(strmap_get(&functions, "system")), "bd0");
    EXPECT_EQ(strmap_get(&functions, "ghost"), nullptr);

    // The same file must pass although its second fopen pair, c, differs from the stored a. The
    // preffix check also has to ignore the d that the danger section wrote into system's value.
    EXPECT_EQ(read_yaml_preffix(path.c_str(), &functions, region.get(), kYamlCheck), 0);
    EXPECT_EQ(read_yaml_danger(path.c_str(), &functions, kYamlCheck), 0);
    // Both sections now disagree with the map: fopen is stored under a instead of z, and it was
    // never marked as dangerous.
    std::string other = dir.write("other.yaml", "preffix:\n  - z: fopen\ndanger:\n  - fopen\n");
    EXPECT_EQ(read_yaml_preffix(other.c_str(), &functions, region.get(), kYamlCheck), 1);
    EXPECT_EQ(read_yaml_danger(other.c_str(), &functions, kYamlCheck), 1);
}

// The key takes exactly one character of the stored value, so longer and empty keys are refused.
// The second case shows that the length is tested even for a name that already has a valid pair
// and would otherwise be ignored.
TEST(YamlSections, PreffixKeyMustBeOneCharacter) {
    struct {
        const char* yaml;
        const char* message;
    } cases[] = {
        {"preffix:\n  - ab: fopen\n", "\\[0204\\] Wrong preffix key 'ab' for fopen"},
        {"preffix:\n  - a: fopen\n  - ab: fopen\n", "\\[0204\\] Wrong preffix key 'ab' for fopen"},
        {"preffix:\n  - \"\": fopen\n", "\\[0204\\] Wrong preffix key '' for fopen"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        TestRegion region;
        std::string path = dir.write("rules.yaml", c.yaml);
        StrMap functions{};
        // The reader runs in a child process, so its exit doesn't end the test program. The
        // message is a regular expression matched against what the child prints to standard error.
        EXPECT_EXIT(read_yaml_preffix(path.c_str(), &functions, region.get(), kYamlBuild),
                    ::testing::ExitedWithCode(255), c.message)
            << c.yaml;
    }
}

TEST(YamlSections, GroupsWriteloggersSigns) {
    TempDir dir;
    TestRegion region;
    std::string path = dir.write("rules.yaml",
                                 "signs: 0x10\ngroups:\n  - exec: e\n  - other: e\n  - file: f\n"
                                 "writeloggers:\n  - fwrite\n  - fwrite\n  - fputs\n");
    StrMap groups{};
    read_yaml_groups(path.c_str(), &groups, region.get(), kYamlBuild);
    // The map is keyed by letter, the reverse of the YAML pair. When two names share a letter the
    // first is kept, so e gives exec, and the check below accepts the unused pair for other.
    EXPECT_STREQ(static_cast<const char*>(strmap_get(&groups, "e")), "exec");
    EXPECT_STREQ(static_cast<const char*>(strmap_get(&groups, "f")), "file");
    EXPECT_EQ(read_yaml_groups(path.c_str(), &groups, region.get(), kYamlCheck), 0);
    StrMap loggers{};
    read_yaml_writeloggers(path.c_str(), &loggers, region.get(), kYamlBuild);
    // The repeated fwrite is stored once, which leaves two names out of three lines.
    EXPECT_EQ(loggers.entry_count, 2u);
    EXPECT_EQ(read_yaml_writeloggers(path.c_str(), &loggers, region.get(), kYamlCheck), 0);
    int64_t signs = 0;
    read_yaml_signs(path.c_str(), &signs, kYamlBuild);
    // The number may be written in hexadecimal: 0x10 is read as 16.
    EXPECT_EQ(signs, 16);
    EXPECT_EQ(read_yaml_signs(path.c_str(), &signs, kYamlCheck), 0);
    // In check mode the variable is the stored value to compare with, so 17 against 16 in the file
    // counts as a difference.
    signs = 17;
    EXPECT_EQ(read_yaml_signs(path.c_str(), &signs, kYamlCheck), 1);

    std::string bad = dir.write("bad.yaml", "signs: 12abc\n");
    // The digits convert without an error number, hence Errno:0 in the message; the value is
    // refused because of the letters left after 12.
    EXPECT_EXIT(read_yaml_signs(bad.c_str(), &signs, kYamlBuild), ::testing::ExitedWithCode(255),
                "\\[0200\\] Can't convert a 12abc signed long \\(Errno:0, Success\\)");
}

// Groups are chained in file order, and the rules section after them must not add another one. The
// second group has neither a name nor an app_name_id, so both keys are optional.
TEST(YamlSections, RulesGroupList) {
    TempDir dir;
    TestRegion region;
    std::string path = dir.write("rules.yaml",
                                 "rules_group:\n"
                                 "  - group:\n      group_id: 3\n      group_name: main\n"
                                 "      app_name_id: 0x20\n      enabled: yes\n"
                                 "  - group:\n      group_id: 4\n      enabled: true\n"
                                 "rules:\n  - rule:\n      id: 1\n");
    const void* group = read_yaml_rules_group(path.c_str(), region.get());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(storage_get_i32(group, kGroupIdOffset), 3);
    EXPECT_STREQ(storage_get_text(group, kGroupNameOffset), "main");
    EXPECT_EQ(storage_get_u32(group, kGroupAppNameIdOffset), 0x20u);
    EXPECT_EQ(storage_get_i32(group, kGroupEnabledOffset), 1);
    const void* second = storage_get_address(group, kGroupNextOffset);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(storage_get_i32(second, kGroupEnabledOffset), 0);  // only "yes" enables
    EXPECT_EQ(storage_get_address(second, kGroupNextOffset), nullptr);

    std::string bad = dir.write("bad.yaml", "rules_group:\n  - group:\n      app_name_id: -1\n");
    // A minus sign has to stop the reader, as -1 would otherwise wrap to a huge unsigned number.
    EXPECT_EXIT(read_yaml_rules_group(bad.c_str(), region.get()), ::testing::ExitedWithCode(255),
                "\\[0198\\] Can't convert a -1 into unsigned long");
}

// Key order inside an fp_rule matters: the detection is attached to the file name read before it.
// Here the first entry has them the wrong way round and the second has them in the right order,
// both for first.php.
TEST(YamlSections, FpRulesGlobalSetAndRuleLists) {
    TempDir dir;
    TestRegion region;
    std::string path =
        dir.write("rules.yaml",
                  "fp_rules:\n"
                  "  - fp_rule:\n      detection: orphan\n      filename: first.php\n      fp_id: 901\n"
                  "  - fp_rule:\n      fp_id: 902\n      filename: first.php\n      detection: \"a|b\"\n"
                  "      check_right: \"a\"\n      check_wrong: \"c\"\n"
                  "  - fp_rule:\n      fp_id: 902\n      filename: second.php\n      detection: \"z\"\n"
                  "rules:\n  - rule:\n      id: 1\n      group_id: 1\n      check_fp_list: 902, 902\n");
    unsigned char set[kStorageFpSetSize] = {0};
    read_yaml_fp_rules(path.c_str(), set, region.get(), kYamlBuild);
    // The count is the number of fp_rule entries, three, and includes the one that added no
    // record. Distinct file names are counted separately by the suffix set, which has two.
    EXPECT_EQ(storage_get_i32(set, kFpSetCountOffset), 3);
    SuffixSet files = load_suffix_set(set, kFpSetFilesOffset);
    EXPECT_EQ(files.count, 2u);
    int first_index = suffix_set_find(&files, "first.php", 9);
    ASSERT_GE(first_index, 0);
    // The detection before its file name added no record; the list holds only "a|b".
    const void* lists = storage_get_address(set, kFpSetListsOffset);
    // The lists are an array of 8-byte addresses in the same order as the suffix set, so a file's
    // index in the set is also its place here; index 1, for example, is at byte 8.
    const void* record = storage_get_address(lists, (size_t)first_index * 8);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(storage_get_text(record, kRuleDetectionOffset), "a|b");
    EXPECT_EQ(storage_get_address(record, kRuleNextOffset), nullptr);
    // The samples pass in check mode.
    EXPECT_EQ(read_yaml_fp_rules(path.c_str(), set, region.get(), kYamlCheck), 0);

    // An id repeated in check_fp_list: count 2, the first entry's file once, two records.
    const void* rule = read_yaml_rules(path.c_str(), region.get(), nullptr, "");
    ASSERT_NE(rule, nullptr);
    // The rule's set lies inside the rule record itself and has the same layout as the global one,
    // so the same offsets work for both.
    const void* own = storage_field(rule, kRuleFpSetOffset);
    EXPECT_EQ(storage_get_i32(own, kFpSetCountOffset), 2);
    SuffixSet own_files = load_suffix_set(own, kFpSetFilesOffset);
    EXPECT_EQ(own_files.count, 1u);
    // Two entries share id 902, and the list takes only the first, so second.php never gets into
    // the rule's set.
    EXPECT_EQ(suffix_set_find(&own_files, "second.php", 10), -1);
    const void* own_lists = storage_get_address(own, kFpSetListsOffset);
    const void* copy = storage_get_address(own_lists, 0);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(storage_get_address(copy, kRuleNextOffset), nullptr);
    EXPECT_STREQ(storage_get_text(copy, kRuleDetectionOffset), "a|b");
    EXPECT_EQ(storage_get_i32(copy, kRuleDetectionStatusOffset), kPatternStatusStored);

    std::string unknown =
        dir.write("unknown.yaml", "rules:\n  - rule:\n      id: 1\n      check_fp_list: 7777\n");
    // An id without an fp_rule is fatal rather than skipped. Zero is refused with a message of its
    // own, just below.
    EXPECT_EXIT(read_yaml_rules(unknown.c_str(), region.get(), nullptr, ""), ::testing::ExitedWithCode(255),
                "\\[0019\\] .*Incorrect fp_rules list 7777. But fp not exists");
    std::string zero = dir.write("zero.yaml", "rules:\n  - rule:\n      id: 1\n      check_fp_list: 0\n");
    EXPECT_EXIT(read_yaml_rules(zero.c_str(), region.get(), nullptr, ""), ::testing::ExitedWithCode(255),
                "\\[0021\\] .*Incorrect fp_rules list 0");
}

// Three fp_rules of one file named by a rule: three distinct records in one list, in the
// reverse order of the ids that brought them.
TEST(YamlSections, RuleFpListOfOneFileIsNewestFirst) {
    TempDir dir;
    TestRegion region;
    std::string path = dir.write(
        "rules.yaml",
        "fp_rules:\n"
        "  - fp_rule:\n      fp_id: 7101\n      filename: x.php\n      detection: one\n"
        "  - fp_rule:\n      fp_id: 7102\n      filename: x.php\n      detection: two\n"
        "  - fp_rule:\n      fp_id: 7103\n      filename: x.php\n      detection: three\n"
        "rules:\n  - rule:\n      id: 1\n      group_id: 1\n      check_fp_list: 7101, 7102, 7103\n");
    unsigned char set[kStorageFpSetSize] = {0};
    read_yaml_fp_rules(path.c_str(), set, region.get(), kYamlBuild);
    const void* rule = read_yaml_rules(path.c_str(), region.get(), nullptr, "");
    ASSERT_NE(rule, nullptr);
    const void* own = storage_field(rule, kRuleFpSetOffset);
    // Three ids are counted although they share one file. The suffix set therefore has a single
    // entry, and index 0 leads to all three records.
    EXPECT_EQ(storage_get_i32(own, kFpSetCountOffset), 3);
    SuffixSet files = load_suffix_set(own, kFpSetFilesOffset);
    EXPECT_EQ(files.count, 1u);
    const void* lists = storage_get_address(own, kFpSetListsOffset);
    ASSERT_NE(lists, nullptr);
    std::vector<std::string> order;
    // Each id puts its record at the head of the list: one, then two before it, then three, which
    // gives three, two, one.
    for (const void* r = storage_get_address(lists, 0); r; r = storage_get_address(r, kRuleNextOffset)) {
        order.emplace_back(storage_get_text(r, kRuleDetectionOffset));
        EXPECT_EQ(storage_get_i32(r, kRuleDetectionStatusOffset), kPatternStatusStored);
        // These records reuse the rule layout, but the id field stays 0 and doesn't carry the
        // fp_id.
        EXPECT_EQ(storage_get_i64(r, kRuleIdOffset), 0);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"three", "two", "one"}));
    // Entries above the set's entry count stay empty.
    EXPECT_EQ(storage_get_address(lists, 8), nullptr);
    EXPECT_EQ(storage_get_address(lists, 16), nullptr);
}

TEST(YamlSections, ScannerErrorsAndMissingFiles) {
    TempDir dir;
    TestRegion region;
    // The broken quote is in a section the reader doesn't use; the scan still fails on it, so a
    // syntax error stops the reading wherever it is.
    std::string bad = dir.write("bad.yaml", "other: \"unclosed\n");
    StrMap functions{};
    EXPECT_EXIT(read_yaml_preffix(bad.c_str(), &functions, region.get(), kYamlBuild),
                ::testing::ExitedWithCode(255), "YAML error in .*bad.yaml");
    EXPECT_EXIT(read_yaml_rules(dir.path("missing.yaml").c_str(), region.get(), nullptr, ""),
                ::testing::ExitedWithCode(255), "\\[0010\\] Failed to open file!");
}

}  // namespace
