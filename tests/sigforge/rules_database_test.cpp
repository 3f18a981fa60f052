/*
 * Builds rule databases from fixtures or inline YAML and inspects the finished object. The sources
 * are loaded into functions, rules and false positives, then turned into numbered condition bits,
 * bitmaps and Hyperscan databases; load problems collect in Err without stopping the build. Many
 * expectations are sets of bit numbers: those below 16 are fixed, those from 16 on are given out
 * to expressions and false-positive ids as they are needed. The report tests check the text made
 * from the same object.
 */
#include "sigforge/rules_database.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "sigforge/report.h"
#include "formats/rules_v2_layout.h"
#include "tests/sigforge/test_support.h"

namespace sigforge {
namespace {

using testing::BuildFixture;
using testing::Fixture;

// With the default directory no list file can be opened, so Err then holds read errors next to
// what a test is after. A decoding error marks the test as failed without ending it, and the build
// goes on with what was decoded. The aligned allocator goes in first because the build compiles
// databases.
std::unique_ptr<RulesDatabase> BuildText(const std::string& yaml, const std::string& dir = "/nonexistent") {
    hs::InstallAlignedDatabaseAllocator();
    YamlRulesFile file;
    EXPECT_FALSE(YamlRulesFileDecode(yaml, file));
    return NewRulesDatabase(file, dir);
}

// Takes its list by value, so Err itself stays as it was. Every message containing the fragment
// goes and the rest keep their order, which lets callers compare the result as a sequence. It
// serves to drop messages about a missing parameter file or an unknown group.
std::vector<std::string> Without(std::vector<std::string> messages, const std::string& fragment) {
    messages.erase(
        std::remove_if(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(fragment) != std::string::npos; }),
        messages.end());
    return messages;
}

std::set<int> Bits(const IndexSet& set) {
    std::set<int> bits;
    for (const auto& [bit, index] : set) bits.insert(bit);
    return bits;
}

std::vector<int64_t> RuleIds(const RulesDatabaseFunction& f) {
    std::vector<int64_t> ids;
    for (const auto* r : f.Rules) ids.push_back(r->Id);
    return ids;
}

TEST(RulesDatabaseMessages, FunctionAndGroupLoaders) {
    const auto db = BuildFixture("function_messages");
    ASSERT_TRUE(db);
    const std::string params = Fixture("function_messages") + "/params_pattern_list.ini";
    // The whole list is compared, so the order of the loaders counts as well as the texts.
    EXPECT_EQ(db->Err, (std::vector<std::string>{
                           "duplicated letter of function 'fopen': 'a' and 'b'",
                           "bad prefix: 'ab' -> 'system'",
                           "bad prefix: 'c' -> ''",
                           "duplicated danger function: 'eval'",
                           "warning: duplicated write log function: 'fwrite'",
                           "warning: duplicated db func: 'mysqli_query'",
                           "file '" + params + "' read error: open " + params + ": no such file or directory",
                           "bad prefix: '' -> 'a'",
                           "bad prefix: 'system' -> 'xy'",
                           "duplicated rule group id: 5 ' second '",
                       }));
    // The first letter given to a function wins; the second only adds a message.
    EXPECT_EQ(db->Functions.at("fopen")->Letter, 'a');
    // A function that no prefix names has letter 0 and is filed under "-".
    EXPECT_EQ(db->Functions.at("eval")->Letter, 0);
    EXPECT_EQ(db->Letters.at("-").size(), 3u);  // eval, fwrite, mysqli_query
    EXPECT_EQ(db->RulesGroup.at(5)->Name, "first");
    // fopen's code for a; upper-case letters and unknown names change nothing.
    EXPECT_EQ(db->LetterOldConv[0], 6);
    EXPECT_EQ(std::count(db->LetterOldConv.begin(), db->LetterOldConv.end(), 255), 25);
}

TEST(RulesDatabaseMessages, RuleAndFalsePositiveLoaders) {
    const auto db = BuildFixture("rule_messages");
    ASSERT_TRUE(db);
    EXPECT_EQ(Without(db->Err, "params_pattern_list.ini"),
              (std::vector<std::string>{
                  "unknown group id 9 for rule: 11 no such group",
                  "unknown action 'WARN' for rule: 12 odd action",
                  "unknown check_fp value 'maybe' for rule: 13 odd check_fp",
                  "bad check_fp_list value '5, x' for rule: 14 odd fp list",
                  "function 'nope' from funcname 'eval, nope' not found. Rule: 15 odd funcname",
                  "unknown check_block value 'sure' for rule: 16 odd block",
                  "unknown check_block_excl value 'sure' for rule: 17 odd block excl",
                  "unknown check_mail value 'sure' for rule: 18 odd mail",
                  "bad false positive rule: 3 '' [e]",
                  "bad false positive rule: 4 'x.php' []",
              }));
    ASSERT_EQ(db->Rules.size(), 8u);  // every rule stays, whatever its messages
    // An unknown group leaves a null pointer, so code reading Group must test it.
    EXPECT_EQ(db->Rules[0]->Group, nullptr);
    // An unknown action falls back to logging.
    EXPECT_EQ(db->Rules[1]->Action, RULES_V2_ACTION_LOG);
    EXPECT_TRUE(Bits(db->Rules[2]->Indexes).count(1));   // unknown check_fp: check stays on
    const auto fp5 = db->FalsePositiveMap.at(5)->Index;  // named by a rule only: still a bit
    // Of '5, x' the good part is kept: the rule needs the bit of id 5 and not the general bit 1.
    EXPECT_EQ(Bits(db->Rules[3]->Indexes), (std::set<int>{fp5}));
    // >> binds tighter than &, so this reads one bit of the first word. It starts set, and no
    // record exists for id 5 that could clear it.
    EXPECT_EQ(db->BitIndexBitmapInit[0] >> fp5 & 1, 1u);
    // Rule 15 names eval and an unknown function; the known one still gets it.
    EXPECT_EQ(RuleIds(*db->Functions.at("eval")), (std::vector<int64_t>{11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_TRUE(db->FalsePositive.empty());
}

TEST(RulesDatabaseMessages, ListFilesAndParameters) {
    const auto db = BuildFixture("list_files");
    ASSERT_TRUE(db);
    EXPECT_EQ(Without(db->Err, "unknown group id"),
              (std::vector<std::string>{"function 'curl_exec' unknown parameter: 'colour_list'",
                                        "function 'fsockopen' not found for parametrize",
                                        "function 'just_a_name' not found for parametrize"}));
    EXPECT_TRUE(db->Functions.at("fopen")->SuspiciousFilesList);
    EXPECT_TRUE(db->Functions.at("curl_exec")->BlackUrlsList);
    ASSERT_TRUE(db->DomainBlackList);
    EXPECT_EQ(db->DomainBlackList->Value,
              (std::vector<std::string>{"^evil\\.example\\.com$", "\\.bad-domain\\.test$"}));
    ASSERT_TRUE(db->ExcludeList);
    EXPECT_EQ(db->ExcludeList->Value, (std::vector<std::string>{"/var/www/cache/", "^/tmp/sess_"}));
    // Suspicious lists in name order: miners before shells.
    const auto* files = db->FileListFileMap.at("suspicious_files_list.miners,suspicious_files_list.shells");
    ASSERT_TRUE(files);
    EXPECT_EQ(files->Value, (std::vector<std::string>{"xmrig", "/c99\\.php$", "\\.htaccess$"}));
    EXPECT_TRUE(db->BlackListHS);
    EXPECT_TRUE(db->ExcludeListHS);
}

TEST(RulesDatabaseMessages, MissingListFilesAreReportedAndEmpty) {
    const auto db = BuildFixture("missing_lists");
    ASSERT_TRUE(db);
    const auto errs = Without(db->Err, "unknown group id");
    ASSERT_EQ(errs.size(), 4u);
    for (const char* name : {"params_pattern_list.ini", "black_urls_list", "exclude_files_list",
                             "suspicious_files_list.absent"}) {
        const std::string path = Fixture("missing_lists") + "/" + name;
        EXPECT_NE(std::find(errs.begin(), errs.end(),
                            "file '" + path + "' read error: open " + path + ": no such file or directory"),
                  errs.end())
            << name;
    }
    EXPECT_EQ(db->BlackListHS, nullptr);
    EXPECT_EQ(db->ExcludeListHS, nullptr);
    // Without a database behind them the black-list bit 10 and the exclude-list bit 8 must be
    // clear, or the flags would announce a check that has nothing to run.
    EXPECT_EQ(db->Functions.at("fopen")->Extra & (1u << 10 | 1u << 8), 0u);
}

TEST(RulesDatabaseMessages, UnreadableAndOddListFiles) {
    testing::TempDir dir;
    ::mkdir((dir.path("black_urls_list")).c_str(), 0755);  // a directory cannot be read as a list
    testing::WriteFile(dir.path("exclude_files_list"), "  \r\n\t\n/cache/\r\n\n");
    // An empty parameter file can be opened, so it adds no message and Err can be compared whole.
    testing::WriteFile(dir.path("params_pattern_list.ini"), "");
    // The rule names no group and so belongs to group 0, declared here to avoid an unknown-group
    // message. Upper-case A brings in the black list and the target the exclude list, so both
    // files are read.
    const auto db = BuildText(
        "preffix: [{a: fopen}]\nrules_group: [{group: {group_id: 0}}]\n"
        "rules:\n  - rule: {id: 1, detection: A, target: fpa_negative}\n",
        dir.path());
    const std::string path = dir.path("black_urls_list");
    EXPECT_EQ(db->Err, (std::vector<std::string>{"file '" + path + "' read error: read " + path +
                                                 ": is a directory"}));
    EXPECT_TRUE(db->DomainBlackList->Value.empty());
    EXPECT_EQ(db->ExcludeList->Value,
              (std::vector<std::string>{"/cache/"}));  // blank lines skipped, CR trimmed
}

TEST(RulesDatabase, EmptySourcesGiveTheSmallestDatabase) {
    const auto db = BuildFixture("empty");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Err, (std::vector<std::string>{"no functions found"}));
    // Bits 0 to 15 are fixed, so 16 is the first one free for expressions and false positives;
    // with none of these, one 64-bit word is enough.
    EXPECT_EQ(db->BitIndexExtra, 16);
    EXPECT_EQ(db->BitIndexSize, 1);
    EXPECT_EQ(db->BitIndexBitmapInit, (std::vector<uint64_t>{RULES_V2_INITIAL_BITS}));
    EXPECT_TRUE(db->FunctionOutput.empty());
    EXPECT_TRUE(db->hsMap.empty());
}

TEST(RulesDatabase, FalsePositiveBitsAndCopies) {
    const auto db = BuildFixture("false_positives");
    ASSERT_TRUE(db);
    const int fp7 = db->FalsePositiveMap.at(7)->Index;
    const int fp9 = db->FalsePositiveMap.at(9)->Index;
    EXPECT_EQ(fp7, 16);
    EXPECT_EQ(fp9, 17);
    // Naming ids in check_fp_list replaces the general bit 1 by one bit per id.
    EXPECT_EQ(Bits(db->Rules[0]->Indexes), (std::set<int>{fp7, fp9}));  // no bit 1
    EXPECT_TRUE(db->Rules[1]->Indexes.empty());                         // check_fp "no"
    ASSERT_EQ(db->FalsePositive.size(), 4u);  // two of id 7, one of id 8 and its copy
    EXPECT_EQ(db->FalsePositive[0]->Index, db->FalsePositive[1]->Index);  // shared id, shared bit
    const auto& fp8 = *db->FalsePositive[2];
    const auto& copy = *db->FalsePositive[3];
    EXPECT_EQ(copy.Id, 8);
    // The copy answers for the same id, so it shares the bit and differs in its black-list
    // condition, bit 10.
    EXPECT_EQ(copy.Index, fp8.Index);
    EXPECT_FALSE(Bits(fp8.Indexes).count(10));
    EXPECT_TRUE(Bits(copy.Indexes).count(10));
    // fopen (a) gets the first record of 7 and fp 8; file_put_contents (b) the second record
    // of 7 and the copy of 8.
    EXPECT_EQ(db->Functions.at("fopen")->FP, (std::vector<RulesDatabaseFalsePositive*>{
                                                 db->FalsePositive[0].get(), db->FalsePositive[2].get()}));
    EXPECT_EQ(
        db->Functions.at("file_put_contents")->FP,
        (std::vector<RulesDatabaseFalsePositive*>{db->FalsePositive[1].get(), db->FalsePositive[3].get()}));
    // The false-positive bits start set, so a rule that needs one applies until a matching record
    // clears it.
    for (int bit : {1, 8, 9, 12, fp7, fp9, db->FalsePositiveMap.at(8)->Index}) {
        EXPECT_EQ(db->BitIndexBitmapInit[0] >> bit & 1, 1u) << bit;
    }
    EXPECT_EQ(db->BitIndexExtra, 22);
}

TEST(RulesDatabase, FalsePositiveWithABlankFileNameNeverApplies) {
    // " " is not empty as written, so the entry is loaded; its file name condition must
    // stay, or the record would clear the rule's bit in every script.
    const auto db = BuildText(R"(
preffix: [{a: fopen}]
rules:
  - rule: {id: 1, detection: a, check_fp_list: "7"}
fp_rules:
  - fp_rule: {fp_id: 7, filename: "   ", detection: a}
)");
    ASSERT_EQ(db->FalsePositive.size(), 1u);
    const auto& fp = *db->FalsePositive[0];
    ASSERT_TRUE(db->ScriptNameReMap.count(""));
    const int script = db->ScriptNameReMap.at("")->Index;
    // The trimmed name is an empty expression, yet it still takes a bit, and that bit is the
    // record's only condition.
    EXPECT_EQ(Bits(fp.Indexes), (std::set<int>{script}));
    // No database can set that bit: the function has no script-path database and the
    // expression is reported.
    EXPECT_EQ(db->Functions.at("fopen")->ScriptNameReHS, nullptr);
    const auto errs = Without(Without(db->Err, "unknown group id"), "params_pattern_list.ini");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].rfind("compile hyperscan error: '': ", 0), 0u) << errs[0];
}

TEST(RulesDatabase, DetectionLettersSelectFunctions) {
    const auto db = BuildFixture("letters");
    ASSERT_TRUE(db);
    const auto& f = db->Functions;
    EXPECT_EQ(RuleIds(*f.at("fopen")), (std::vector<int64_t>{1, 2, 3, 4, 6}));
    EXPECT_EQ(RuleIds(*f.at("file_put_contents")), (std::vector<int64_t>{1, 4, 8}));
    EXPECT_EQ(RuleIds(*f.at("curl_exec")), (std::vector<int64_t>{1, 6, 7}));
    EXPECT_EQ(RuleIds(*f.at("eval")), (std::vector<int64_t>{5, 7, 9}));
    // a|b|C: the black-list copy follows the rule and goes to c.
    EXPECT_EQ(db->Rules[1]->Id, 1);
    EXPECT_EQ(f.at("curl_exec")->Rules[0], db->Rules[1].get());
    EXPECT_TRUE(Bits(db->Rules[1]->Indexes).count(10));
    EXPECT_FALSE(Bits(db->Rules[0]->Indexes).count(10));
    // A alone: the rule itself needs the black list.
    EXPECT_TRUE(Bits(f.at("fopen")->Rules[1]->Indexes).count(10));
    // The whole top-level alternation is anchored; an escaped literal keeps no dangling "\".
    EXPECT_TRUE(db->DetectReMap.count("ab|cd"));
    // The key is the detection without its anchor, the value the anchored expression. Without the
    // group, ^ would bind to ab alone and cd could match anywhere.
    EXPECT_EQ(db->DetectReMap.at("ab|cd")->Value, (std::vector<std::string>{"^(?:ab|cd)"}));
    EXPECT_EQ(db->DetectReMap.at("d\\.x")->Value, (std::vector<std::string>{"^d\\.x"}));
    EXPECT_EQ(db->DetectReMap.at("ab.*")->Value, (std::vector<std::string>{"^ab.*"}));
}

TEST(RulesDatabase, RuleConditionsFollowTheFirstCaseThatApplies) {
    const auto db = BuildText(R"(
preffix: [{a: fopen}]
rules:
  - rule: {id: 1, detection: a, check_mail: yes, target: fpa_negative, check_buf: x, danger_files: d}
  - rule: {id: 2, detection: a, check_block: "1", target: fpa_negative, check_buf: x}
  - rule: {id: 3, detection: a, check_block_excl: "true", check_block: "1"}
  - rule: {id: 4, detection: a, target: before_execution_negative, script_ext: s.php}
  - rule: {id: 5, detection: a, check_fp: "no", target: fpa_notblock_postitive_script_negative}
  - rule: {id: 6, detection: a, check_fp: "no", target: fpa_negative_only, check_ext: php, check_buf: r:\.php$}
)");
    const auto& r = db->Rules;
    // check_mail wins: only bit 11 joins bit 1, and target, check_buf and danger_files leave no
    // trace.
    EXPECT_EQ(Bits(r[0]->Indexes), (std::set<int>{1, 11}));
    EXPECT_EQ(Bits(r[1]->Indexes), (std::set<int>{1, 13}));
    // With both block settings present, check_block_excl wins and gives bit 14 alone besides bit
    // 1.
    EXPECT_EQ(Bits(r[2]->Indexes), (std::set<int>{1, 14}));
    // The file name s.php becomes an expression with its dot escaped, tied to the last part of the
    // path.
    const int script = db->ScriptNameReMap.at("/s\\.php$")->Index;
    EXPECT_EQ(Bits(r[3]->Indexes), (std::set<int>{1, 9, script}));
    // A before_execution_negative rule goes to rinit as well, which stands first in the output.
    EXPECT_EQ(RuleIds(*db->RInit), (std::vector<int64_t>{4}));
    EXPECT_EQ(db->FunctionOutput.front(), db->RInit.get());
    // check_fp "no" takes bit 1 away; the target alone accounts for 7, 9 and 12.
    EXPECT_EQ(Bits(r[4]->Indexes), (std::set<int>{7, 9, 12}));
    // check_ext and check_buf giving the same expression share one bit.
    const int php = db->ArgsReMap.at("\\.php$")->Index;
    EXPECT_EQ(Bits(r[5]->Indexes), (std::set<int>{8, 12, php}));
    EXPECT_EQ(db->ArgsReMap.size(), 1u);
}

TEST(Report, FunctionDescriptionsNameEveryCondition) {
    const auto db = BuildText(R"(
preffix: [{a: fopen}, {a: fwrite}, {a: fputs}, {m: mail}]
danger: [fopen]
writeloggers: [fwrite]
rules:
  - rule: {id: 1, detection: a, check_fp: "no", check_block: "1"}
  - rule: {id: 2, detection: a, check_fp: "no", check_block_excl: "1"}
  - rule: {id: 3, detection: m, check_mail: "1"}
  - rule: {id: 4, detection: A, check_fp: "no", script_ext: x.php}
  - rule: {id: 5, detection: a, target: fpa_negative, file_op_name: y.php, file_op_content: z}
  - rule: {id: 6, detection: r:a.*, check_fp: "no", target: before_execution_negative, script_ext: w.php}
fp_rules:
  - fp_rule: {fp_id: 1, filename: x.php, detection: a}
)");
    // Rules 1, 2, 4, 5 and 6 reach the letter a, the last one in addition to rinit. 24694 is 16384
    // + 8192 + 64 + 32 + 16 + 4 + 2, that is bits 14, 13, 6, 5, 4, 2 and 1; 13 and 14 are the two
    // block checks, and 1 comes from rule 5, which leaves check_fp at its default.
    EXPECT_EQ(FunctionDescription(*db->Functions.at("fopen")),
              "Rules: 5, FP: 1, (danger), detect_re: 1 [hs0001], script_re: 2 (s: 2, m: 0) [hs0002], "
              "file_op_name_re: 1 [hs0003], file_op_content_re: 1 [hs0004], excl_re, bl_re, block, "
              "block_excl, extra: 24694");  // no list files: bits 7 to 10 leave the flag word
    // 2050 is 2048 + 2: bit 11 for mail and bit 1 for the false-positive check.
    EXPECT_EQ(FunctionDescription(*db->Functions.at("mail")), "Rules: 1, FP: 0, mail, extra: 2050");
    EXPECT_NE(FunctionDescription(*db->Functions.at("fwrite")).find("Rules: 5, FP: 1, log, "),
              std::string::npos);
    // Three functions of one letter: one block, the letter on its first line only.
    const std::string listing = FunctionListing(*db);
    EXPECT_NE(listing.find("a\tfopen                    \t"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\n \tfputs                    \t"), std::string::npos);
    EXPECT_NE(listing.find("\n \tfwrite                   \t"), std::string::npos);
    EXPECT_EQ(listing.front(), '\0');
    EXPECT_NE(listing.find("rinit                    \tRules: 1, FP: 0, script_re: 1 (s: 1, m: 0) [hs"),
              std::string::npos);
}

// Width is counted in characters, not bytes, so UTF-8 names line up: fopen has 5 and gets 20
// spaces, the four-character name gets 21 and the six-character one 19.
TEST(Report, ListingPadsNamesToTwentyFiveCharacters) {
    const auto db = BuildText(
        "preffix: [{a: fopen}, {b: \"f\u00fcnf\"}, {c: \"\u043f\u0440\u0438\u0432\u0435\u0442\"}, "
        "{d: abcdefghijklmnopqrstuvwxyz0}]\n");
    const std::string listing = FunctionListing(*db);
    const std::string line_starts[] = {
        "a\tfopen" + std::string(20, ' ') + "\tRules: 0",
        "b\tf\u00fcnf" + std::string(21, ' ') + "\tRules: 0",  // 4 characters, 5 bytes
        "c\t\u043f\u0440\u0438\u0432\u0435\u0442" + std::string(19, ' ') + "\tRules: 0",
        "d\tabcdefghijklmnopqrstuvwxyz0\tRules: 0",  // longer names are not cut
    };
    for (const auto& start : line_starts) {
        EXPECT_NE(listing.find("\n" + start), std::string::npos) << start << "\n" << listing;
    }
}

TEST(RulesDatabase, WideBitSetsTakeMoreWords) {
    std::string yaml = "preffix: [{a: fopen}]\nrules:\n";
    // Each rule brings its own expression and so its own bit, 16 to 75, which makes 76 bits. One
    // word holds 64, so two are needed.
    for (int k = 0; k < 60; ++k) {
        yaml += "  - rule: {id: " + std::to_string(k) + ", detection: a, check_fp: 'no', check_buf: word" +
                std::to_string(k) + "}\n";
    }
    const auto db = BuildText(yaml);
    EXPECT_EQ(db->BitIndexExtra, 76);
    EXPECT_EQ(db->BitIndexSize, 2);
    // The last rule needs bit 75 alone: 75 - 64 = 11, so bit 11 of the second word, and the first
    // word stays zero since check_fp 'no' leaves bit 1 out.
    EXPECT_EQ(db->Rules.back()->Bitmap, (std::vector<uint64_t>{0, 1ULL << (75 - 64)}));
    EXPECT_EQ(db->Functions.at("fopen")->Extra, (1u << RULES_V2_FN_FLAG_ARG));
}

TEST(RulesDatabase, FunctionFlagsAndSharedDatabases) {
    const auto db = BuildText(R"(
preffix: [{a: fopen}, {a: fwrite}, {b: eval}]
writeloggers: [fwrite]
db_funcs: [eval]
rules:
  - rule: {id: 1, detection: ax.*, check_buf: r:foo}
  - rule: {id: 2, detection: b, target: fpa_negative}
)");
    const auto& fopen = *db->Functions.at("fopen");
    const auto& fwrite = *db->Functions.at("fwrite");
    EXPECT_EQ(fopen.DetectReHS, fwrite.DetectReHS);  // equal condition sets share one database
    EXPECT_EQ(fopen.ArgsReHS, fwrite.ArgsReHS);
    EXPECT_EQ(fopen.Extra, 1u << 1 | 1u << 2 | 1u << 3);
    EXPECT_EQ(fwrite.Extra, 1u | 1u << 1 | 1u << 2 | 1u << 3);
    // The exclude list was read but is missing: its database is none and bit 8 drops.
    EXPECT_EQ(db->Functions.at("eval")->Extra, 1u << 1 | 1u << 15);
    // Two real databases, one for the detection and one for the argument, plus the null entry for
    // the exclude list; the null entry gets no place in HS.
    EXPECT_EQ(db->hsMap.size(), 3u);  // the empty exclude list is remembered as none
    EXPECT_EQ(db->HS.size(), 2u);
    EXPECT_EQ(db->HS[0]->Id, 1);
}

TEST(RulesDatabase, BackReferenceBecomesAnExtraIndex) {
    // Hyperscan takes back-references only in prefilter mode and may then report too much. Each
    // such expression therefore gets an extra index that holds its PCRE form and the bit it stands
    // for, so a hit can be confirmed.
    const auto db = BuildFixture("prefilter");
    ASSERT_TRUE(db);
    // Exclude list, three arguments, script path, call trace: six prefiltered expressions.
    ASSERT_EQ(db->ExtraIndexArray.size(), 6u);
    // BitIndexExtra counts the ordinary bits, so the extra indexes follow directly after them in
    // array order and do not overlap a condition bit.
    const int e = db->BitIndexExtra;
    for (size_t k = 0; k < db->ExtraIndexArray.size(); ++k) {
        EXPECT_EQ(db->ExtraIndexArray[k]->Index, e + static_cast<int>(k));
    }
    EXPECT_EQ(db->ExtraIndexArray[0]->TargetIndex, RULES_V2_BIT_EXCLUDE_LIST_ARGS);
    // The lazy .*? lets a match that begins at the start of the text reach any place in it, and
    // the group keeps an alternation whole behind it.
    EXPECT_EQ(db->ExtraIndexArray[0]->Pcre->Expression, ".*?(?:(cache)/\\1/)");
    // The call trace stays anchored; everything else may match anywhere.
    std::vector<std::string> expressions;
    for (const auto* x : db->ExtraIndexArray) expressions.push_back(x->Pcre->Expression);
    EXPECT_NE(std::find(expressions.begin(), expressions.end(), "^(a)b\\1"), expressions.end());
    EXPECT_NE(std::find(expressions.begin(), expressions.end(), ".*?(?:(\\w+)-\\1)"), expressions.end());
    const auto errs = Without(Without(db->Err, "unknown group id"), "params_pattern_list.ini");
    // The first expression is refused by Hyperscan: index 9 is the opening parenthesis of (?R).
    // The second gets through there, but PCRE refuses its look-behind of variable length. The
    // build goes on after both.
    EXPECT_EQ(errs,
              (std::vector<std::string>{
                  "compile hyperscan error: '(?<=x)y\\z(?R)': Unrecognised character after (? at index 9.",
                  "compile pcre error: '(?<=a+)b': can not compile string",
              }));
    // A quoted \Q...\E part must reach PCRE unchanged, or its dot would match any character.
    EXPECT_NE(std::find(expressions.begin(), expressions.end(), ".*?(?:(q)\\1\\Qx.y\\E)"), expressions.end());
}

}  // namespace
}  // namespace sigforge
