// Loading of rules and false-positive rules: their conditions, copies and attachment to
// the hooked functions their detections select.
#include <algorithm>
#include <optional>

#include "sigforge/detection_letters.h"
#include "sigforge/rules_database.h"
#include "formats/rules_v2_layout.h"
#include "sigforge/source_files.h"
#include "sigforge/text_format.h"
#include "sigforge/value_syntax.h"

namespace sigforge {
namespace {

// A boolean word: the default for empty, nothing for an unknown word.
std::optional<bool> BooleanWord(const std::string& value, bool by_default) {
    // The value is trimmed first, so one made only of blanks also takes the default. Comparison is
    // case-sensitive: "True" is an unknown word.
    const std::string word = TrimSpace(value);
    if (word.empty()) return by_default;
    if (word == "1" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "no" || word == "false") return false;
    return std::nullopt;
}

// An empty action is a valid answer, RULES_V2_ACTION_NONE; nothing is returned only for an unknown
// word, which loadRules reports and replaces with LOG.
std::optional<int> ActionWord(const std::string& value) {
    const std::string word = TrimSpace(value);
    if (word == "LOG") return RULES_V2_ACTION_LOG;
    if (word == "BLOCK") return RULES_V2_ACTION_BLOCK;
    if (word == "KILL") return RULES_V2_ACTION_KILL;
    if (word.empty()) return RULES_V2_ACTION_NONE;
    return std::nullopt;
}

// Unlike ActionWord, this gives an unknown word the same result as an empty one, so the caller
// cannot tell them apart and reports no error. The words are compared letter for letter.
int TargetWord(const std::string& value) {
    const std::string word = TrimSpace(value);
    if (word == "fpa_notblock_postitive_script_negative") return kTargetNotBlockPositiveScriptNegative;
    if (word == "fpa_negative") return kTargetNegative;
    if (word == "fpa_negative_only") return kTargetNegativeOnly;
    if (word == "before_execution_negative") return kTargetBeforeExecution;
    return kTargetNone;
}

bool Contains(const std::vector<uint8_t>& letters, uint8_t letter) {
    return std::find(letters.begin(), letters.end(), letter) != letters.end();
}

}  // namespace

// Merges the conditions the rule holds at this moment into those of the function; conditions added
// to the rule later do not reach function.Indexes. The function keeps a plain pointer, while the
// Rules member of the database owns the record.
void RulesDatabase::Attach(RulesDatabaseFunction& function, RulesDatabaseRule* rule) {
    for (const auto& entry : rule->Indexes) function.Indexes.insert(entry);
    function.Rules.push_back(rule);
}

void RulesDatabase::Attach(RulesDatabaseFunction& function, RulesDatabaseFalsePositive* fp) {
    for (const auto& entry : fp->Indexes) function.Indexes.insert(entry);
    function.FP.push_back(fp);
}

// Collects the letters that FindDetectionLetters may choose from. Keys of Letters that are not
// exactly one byte long are passed over, and the cast to unsigned keeps bytes above 0x7F in the
// range 128 to 255.
std::vector<uint8_t> RulesDatabase::LetteredKeys() const {
    std::vector<uint8_t> keys;
    for (const auto& [key, functions] : Letters) {
        if (key.size() == 1) keys.push_back(static_cast<uint8_t>(key[0]));
    }
    return keys;
}

// Splits a detection into the letters it selects directly (plain) and those it selects only
// together with the black list (black). An index is set only when the letters alone do not settle
// the match, so callers test it for null.
RulesDatabase::DetectReResult RulesDatabase::DetectRe(const std::string& detection) {
    DetectReResult result;
    const DetectionLetters letters = FindDetectionLetters(detection, LetteredKeys());
    result.plain = letters.plain;
    result.black = letters.black;
    if (letters.needs_index) {
        // Indexes are shared by detection text: operator[] creates a null slot for a new text, and
        // the reference lets the new index be stored in it. A second rule with the same text finds
        // the slot filled.
        auto& slot = DetectReMap[detection];
        if (slot == nullptr) slot = NewIndex(IndexType::Detect, {DetectionExpression(detection)});
        result.index = slot;
    }
    return result;
}

// Loads the list on first use, so a rule set without black-list letters never reads the file. The
// index is returned even if the file yields no expressions, and callers use it without a null
// test.
RulesDatabaseIndex* RulesDatabase::BlackList() {
    if (!black_list_loaded_) {
        // Set before reading, so the file is read at most once, whatever it yields.
        black_list_loaded_ = true;
        RulesDatabaseIndex* index = Fixed(RULES_V2_BIT_BLACK_LIST);
        for (const auto& line : ReadFileLines(JoinPath(Directory, "black_urls_list"))) {
            std::string expression = NormalizeDomain(line);
            if (!expression.empty()) index->Value.push_back(std::move(expression));
        }
        DomainBlackList = index;
    }
    return DomainBlackList;
}

// Safe to call for every rule that needs the list: the pointer is set even when no expressions
// were found, so the file is read once. The index is built by hand because it must carry a fixed
// number and its own type.
void RulesDatabase::CheckExcludeList() {
    if (ExcludeList != nullptr) return;
    std::vector<std::string> expressions;
    for (const auto& line : ReadFileLines(JoinPath(Directory, "exclude_files_list"))) {
        std::string expression = NormalizeString(line);
        if (!expression.empty()) expressions.push_back(std::move(expression));
    }
    auto index = std::make_unique<RulesDatabaseIndex>();
    index->Index = RULES_V2_BIT_EXCLUDE_LIST_ARGS;
    index->Type = IndexType::ExcludeList;
    index->Value = std::move(expressions);
    indexes_.push_back(std::move(index));
    // The local pointer is null after the move, so the address is taken from indexes_, which now
    // owns the object.
    ExcludeList = indexes_.back().get();
}

// Reads a list once per name and then answers from FileListContentMap. A list without expressions
// is stored too, so it is not read again; an empty name touches neither the disk nor the map.
const std::vector<std::string>& RulesDatabase::getFileListFile(const std::string& name) {
    static const std::vector<std::string> none;
    if (name.empty()) return none;
    auto found = FileListContentMap.find(name);
    if (found != FileListContentMap.end()) return found->second;
    std::vector<std::string> expressions;
    for (const auto& line : ReadFileLines(JoinPath(Directory, name))) {
        std::string expression = NormalizeFileName(line);
        if (!expression.empty()) expressions.push_back(std::move(expression));
    }
    return FileListContentMap[name] = std::move(expressions);
}

// Merges several list files into one Args index, so a match in one of them is enough for the
// condition. Returns null when there are no names or the files yield no expressions; the caller
// then adds no condition.
RulesDatabaseIndex* RulesDatabase::FileListFile(const std::vector<std::string>& names) {
    if (names.empty()) return nullptr;
    std::vector<std::string> sorted = names;
    SortBytes(sorted);
    std::string key;
    // Sorting first makes the key independent of the order in the rule: "b" and "a" give "a,b",
    // the same as "a" and "b". The names loadRules passes were split at commas, so they contain
    // none and the joined key is unambiguous.
    for (const auto& name : sorted) key += (key.empty() ? "" : ",") + name;
    const auto found = FileListFileMap.find(key);
    if (found != FileListFileMap.end()) return found->second;
    std::vector<std::string> expressions;
    for (const auto& name : sorted) {
        const auto& list = getFileListFile(name);
        expressions.insert(expressions.end(), list.begin(), list.end());
    }
    RulesDatabaseIndex* index =
        expressions.empty() ? nullptr : NewIndex(IndexType::Args, std::move(expressions));
    // A null result is remembered as well, which is why the lookup above tests for the key and not
    // for a non-null pointer.
    FileListFileMap[key] = index;
    return index;
}

// The conditions of a rule; the first case that applies decides.
void RulesDatabase::addRuleConditions(RulesDatabaseRule& rule) {
    // Conditions are keyed by their index number, so adding the same one twice leaves a single
    // entry.
    auto add_fixed = [&](int bit) { rule.Indexes[bit] = Fixed(bit); };
    auto add_expression = [&](std::map<std::string, RulesDatabaseIndex*>& map, IndexType type,
                              const std::string& expression) {
        // An empty field means that the rule does not restrict this property, so it must not
        // create a condition.
        if (expression.empty()) return;
        RulesDatabaseIndex* index = ExpressionIndex(map, type, expression);
        rule.Indexes[index->Index] = index;
    };
    // The order of the tests is the precedence. A rule with both check_block and check_mail gets
    // only the block bit, and in these first three branches its script, argument and file
    // conditions are not added at all.
    if (rule.CheckBlockExcl) {
        add_fixed(RULES_V2_BIT_BLOCK_EXCLUDE);
    } else if (rule.CheckBlock) {
        add_fixed(RULES_V2_BIT_BLOCK);
    } else if (rule.CheckMail) {
        add_fixed(RULES_V2_BIT_MAIL);
    } else if (rule.Target == kTargetBeforeExecution) {
        // Checked at request start, before the script runs.
        CheckExcludeList();
        add_fixed(RULES_V2_BIT_EXCLUDE_LIST_SCRIPT_NEGATIVE);
        add_expression(ScriptNameReMap, IndexType::Script, rule.ScriptExt);
        Attach(*RInit, &rule);
    } else {
        // The ordinary case: each filled field adds its own condition. CheckExt and CheckBuf both
        // test arguments and therefore go through the same map.
        add_expression(ScriptNameReMap, IndexType::Script, rule.ScriptExt);
        add_expression(ArgsReMap, IndexType::Args, rule.CheckExt);
        add_expression(ArgsReMap, IndexType::Args, rule.CheckBuf);
        add_expression(FileOpNameReMap, IndexType::FileOpName, rule.FileOpName);
        add_expression(FileOpContentReMap, IndexType::FileOpContent, rule.FileOpContent);
        switch (rule.Target) {
            case kTargetNotBlockPositiveScriptNegative:
                CheckExcludeList();
                add_fixed(RULES_V2_BIT_EXCLUDE_LIST_ARGS);
                add_fixed(RULES_V2_BIT_EXCLUDE_LIST_SCRIPT_NEGATIVE);
                add_fixed(RULES_V2_BIT_FOPEN_READ_NEGATIVE);
                break;
            case kTargetNegative:
                CheckExcludeList();
                add_fixed(RULES_V2_BIT_EXCLUDE_LIST_ARGS_NEGATIVE);
                break;
            // Differs from kTargetNegative only by the additional RULES_V2_BIT_FOPEN_READ_NEGATIVE
            // condition.
            case kTargetNegativeOnly:
                CheckExcludeList();
                add_fixed(RULES_V2_BIT_EXCLUDE_LIST_ARGS_NEGATIVE);
                add_fixed(RULES_V2_BIT_FOPEN_READ_NEGATIVE);
                break;
            default:
                break;
        }
    }
}

// Attaches a rule, or its black-list copy, to the functions its letters select.
void RulesDatabase::attachRule(RulesDatabaseRule* rule, RulesDatabaseRule* copy,
                               const DetectReResult& detect) {
    // With black-list letters only, the rule itself serves them.
    const bool black_only = detect.plain.empty();
    // The record for black-list letters: the copy when the rule has both kinds of letters,
    // otherwise the rule itself, which then already carries the black-list condition.
    RulesDatabaseRule* black_record = copy != nullptr ? copy : rule;
    // Named functions narrow the choice, they do not replace the letters: a named function gets
    // the rule only if its own letter was selected. With plain letter X and two named functions
    // lettered X and Y, only the first is attached.
    if (!rule->Functions.empty()) {
        for (RulesDatabaseFunction* function : rule->Functions) {
            if (black_only) {
                if (Contains(detect.black, function->Letter)) Attach(*function, rule);
                continue;
            }
            if (Contains(detect.plain, function->Letter)) Attach(*function, rule);
            if (copy != nullptr && Contains(detect.black, function->Letter)) Attach(*function, copy);
        }
        return;
    }
    // Without named functions, the rule goes to every function registered under a selected letter.
    for (uint8_t letter : detect.plain) {
        for (RulesDatabaseFunction* function : FunctionsOf(letter)) Attach(*function, rule);
    }
    for (uint8_t letter : detect.black) {
        for (RulesDatabaseFunction* function : FunctionsOf(letter)) Attach(*function, black_record);
    }
}

// An unknown letter yields a shared empty list, so callers can loop over the result without a
// test. The key is rebuilt as the one-byte string that LetteredKeys took the letter from.
const std::vector<RulesDatabaseFunction*>& RulesDatabase::FunctionsOf(uint8_t letter) const {
    static const std::vector<RulesDatabaseFunction*> none;
    const auto found = Letters.find(std::string(1, static_cast<char>(letter)));
    return found == Letters.end() ? none : found->second;
}

// Turns each rule of the file into a record. Faulty values are reported in Err and replaced by a
// fallback or left out, but the rule is still loaded. The order matters: fields first, then
// conditions, then the black-list copy, and attachment last, because copying and attaching both
// take the conditions as they stand.
void RulesDatabase::loadRules(const YamlRulesFile& file) {
    for (const auto& source : file.Rules) {
        auto owned = std::make_unique<RulesDatabaseRule>();
        RulesDatabaseRule* rule = owned.get();
        rule->Id = source.Id;
        rule->Level = source.Level;
        rule->Description = TrimSpace(source.Description);
        rule->CheckRight = TrimSpace(source.CheckRight);
        rule->CheckWrong = TrimSpace(source.CheckWrong);
        rule->Detection = NormalizeDetection(source.Detection);
        rule->CheckBuf = NormalizeString(source.CheckBuf);
        rule->FileOpContent = NormalizeString(source.FileOpContent);
        rule->FileOpName = NormalizeFileName(source.FileOpName);
        rule->ScriptExt = NormalizeFileName(source.ScriptExt);
        // The dot is escaped together with the extension, so both match literally; "$" is added
        // afterwards so that it stays an anchor and the expression matches only at the end of an
        // argument.
        if (!source.CheckExt.empty()) rule->CheckExt = EscapeRegex("." + source.CheckExt) + "$";
        // Moving the owner does not move the record, so `rule` stays valid here and when Rules
        // grows again for a black-list copy.
        Rules.push_back(std::move(owned));

        const long long id = static_cast<long long>(source.Id);
        const char* description = source.Description.c_str();

        const auto group = RulesGroup.find(source.GroupId);
        if (group == RulesGroup.end()) {
            Err.push_back(Format("unknown group id %lld for rule: %lld %s",
                                 static_cast<long long>(source.GroupId), id, description));
        } else {
            rule->Group = group->second.get();
        }

        // This tests whether a word was recognised, not its value, so RULES_V2_ACTION_NONE is
        // accepted whatever its number.
        if (auto action = ActionWord(source.Action)) {
            rule->Action = *action;
        } else {
            Err.push_back(
                Format("unknown action '%s' for rule: %lld %s", source.Action.c_str(), id, description));
            rule->Action = RULES_V2_ACTION_LOG;
        }

        // Checking stays on for an empty value and also for an unknown word, which is only
        // reported.
        bool check_fp = true;
        if (auto word = BooleanWord(source.CheckFp, true)) {
            check_fp = *word;
        } else {
            Err.push_back(Format("unknown check_fp value '%s' for rule: %lld %s", source.CheckFp.c_str(), id,
                                 description));
        }
        rule->CheckFpSkip = !check_fp;
        // Listed ids become one condition each. For "12, x" the bad item is reported and 12 is
        // kept; if no id remains, the general false-positive bit is used instead. With check_fp
        // off, neither is added and only CheckFpSkip records it.
        if (check_fp) {
            for (const auto& item : SplitTrimmed(source.CheckFpList, ',')) {
                long long fp_id = 0;
                if (!ParseDecimal(item, fp_id)) {
                    Err.push_back(Format("bad check_fp_list value '%s' for rule: %lld %s",
                                         source.CheckFpList.c_str(), id, description));
                    continue;
                }
                // loadFalsePositive requests its index by the same id, which is what links the
                // rule to the records of that id.
                RulesDatabaseIndex* index = FalsePositiveIndex(fp_id);
                rule->CheckFpList.push_back(fp_id);
                rule->Indexes[index->Index] = index;
            }
            if (rule->CheckFpList.empty()) {
                rule->Indexes[RULES_V2_BIT_FALSE_POSITIVE] = Fixed(RULES_V2_BIT_FALSE_POSITIVE);
            }
        }

        // Each item is a suffix of a list file in the rules directory: "abc" becomes
        // "suspicious_files_list.abc", which FileListFile reads below.
        for (const auto& item : SplitTrimmed(source.DangerFiles, ',')) {
            rule->DangerFiles.push_back("suspicious_files_list." + item);
        }
        rule->Target = TargetWord(source.Target);

        for (const auto& item : SplitTrimmed(source.Funcname, ',')) {
            const auto function = Functions.find(item);
            if (function == Functions.end()) {
                Err.push_back(Format("function '%s' from funcname '%s' not found. Rule: %lld %s",
                                     item.c_str(), source.Funcname.c_str(), id, description));
            } else {
                rule->Functions.push_back(function->second.get());
            }
        }

        // For these flags an empty value means false; an unknown word is reported and also counts
        // as false.
        auto flag = [&](const std::string& value, const char* name) {
            if (auto word = BooleanWord(value, false)) return *word;
            Err.push_back(
                Format("unknown %s value '%s' for rule: %lld %s", name, value.c_str(), id, description));
            return false;
        };
        rule->CheckBlock = flag(source.CheckBlock, "check_block");
        rule->CheckBlockExcl = flag(source.CheckBlockExcl, "check_block_excl");
        rule->CheckMail = flag(source.CheckMail, "check_mail");

        // Reads Target, the three flags and the normalised expressions, so all of them must be set
        // before this call.
        addRuleConditions(*rule);
        // Mail and before-execution rules take no danger-file condition, so their list files are
        // not even read here.
        if (!rule->CheckMail && rule->Target != kTargetBeforeExecution) {
            if (RulesDatabaseIndex* files = FileListFile(rule->DangerFiles))
                rule->Indexes[files->Index] = files;
        }

        const DetectReResult detect = DetectRe(rule->Detection);
        if (detect.index != nullptr) rule->Indexes[detect.index->Index] = detect.index;

        RulesDatabaseRule* copy = nullptr;
        // With both kinds of letters one record cannot serve both, since the black-list condition
        // would also restrict the plain letters. With plain X and black Y, the rule serves X
        // without the condition and the copy serves Y with it.
        if (!detect.plain.empty() && !detect.black.empty()) {
            RulesDatabaseIndex* black = BlackList();
            // Copied only now, so that the copy inherits every condition gathered above, including
            // the detection index.
            auto owned_copy = std::make_unique<RulesDatabaseRule>(*rule);
            owned_copy->Indexes[black->Index] = black;
            copy = owned_copy.get();
            Rules.push_back(std::move(owned_copy));
        } else if (!detect.black.empty()) {
            // No plain letter needs the unrestricted form, so the rule takes the condition itself
            // and no second record is made.
            RulesDatabaseIndex* black = BlackList();
            rule->Indexes[black->Index] = black;
        }

        attachRule(rule, copy, detect);
    }
}

// Builds false-positive records much as loadRules builds rules, but a record without a file name
// or detection is reported and dropped. The script path is a condition of every record, and
// attachment again comes last.
void RulesDatabase::loadFalsePositive(const YamlRulesFile& file) {
    for (const auto& source : file.FpRules) {
        if (source.Filename.empty() || source.Detection.empty()) {
            Err.push_back(Format("bad false positive rule: %lld '%s' [%s]",
                                 static_cast<long long>(source.FpId), source.Filename.c_str(),
                                 source.Detection.c_str()));
            continue;
        }
        auto owned = std::make_unique<RulesDatabaseFalsePositive>();
        RulesDatabaseFalsePositive* fp = owned.get();
        fp->Id = source.FpId;
        fp->FileName = NormalizeFileName(source.Filename);
        fp->Detection = NormalizeDetection(source.Detection);
        fp->CheckRight = TrimSpace(source.CheckRight);
        fp->CheckWrong = TrimSpace(source.CheckWrong);
        // The number under which rules refer to this record; a black-list copy made below inherits
        // it.
        fp->Index = FalsePositiveIndex(source.FpId);
        FalsePositive.push_back(std::move(owned));

        // Even a name that trims to nothing keeps its script-path condition: no database can
        // set that bit, so the record never applies, rather than applying to every script.
        RulesDatabaseIndex* script = ExpressionIndex(ScriptNameReMap, IndexType::Script, fp->FileName);
        fp->Indexes[script->Index] = script;
        const DetectReResult detect = DetectRe(fp->Detection);
        if (detect.index != nullptr) fp->Indexes[detect.index->Index] = detect.index;

        RulesDatabaseFalsePositive* copy = nullptr;
        if (detect.plain.empty()) {
            // Without plain letters the record itself serves the black-list letters.
            RulesDatabaseIndex* black = BlackList();
            fp->Indexes[black->Index] = black;
        } else if (!detect.black.empty()) {
            RulesDatabaseIndex* black = BlackList();
            // As in loadRules, the copy is taken before the black-list condition is added, so the
            // original stays unrestricted for the plain letters.
            auto owned_copy = std::make_unique<RulesDatabaseFalsePositive>(*fp);
            owned_copy->Indexes[black->Index] = black;
            copy = owned_copy.get();
            FalsePositive.push_back(std::move(owned_copy));
        }
        for (uint8_t letter : detect.plain) {
            for (RulesDatabaseFunction* function : FunctionsOf(letter)) Attach(*function, fp);
        }
        RulesDatabaseFalsePositive* black_record = copy != nullptr ? copy : fp;
        for (uint8_t letter : detect.black) {
            for (RulesDatabaseFunction* function : FunctionsOf(letter)) Attach(*function, black_record);
        }
    }
}

}  // namespace sigforge
