/*
 * Builds the in-memory database inside the constructor: the loaders turn the sources into
 * functions, groups, rules and false-positive records, and build() then sizes the bitmaps and
 * compiles the pattern sets. Conditions are handed out one bit at a time from a shared counter
 * while loading, and equal ones are reused through lookup maps. Objects are owned by unique_ptr
 * members and linked by raw pointers, so they stay valid as containers grow but not beyond the
 * database. Problems in the sources are collected in Err and loading goes on.
 */
#include "sigforge/rules_database.h"

#include <algorithm>
#include <utility>

#include "formats/rules_v2_layout.h"
#include "sigforge/source_files.h"
#include "sigforge/text_format.h"
#include "sigforge/work_pool.h"

namespace sigforge {
namespace {

// Codes of the older rule storage's functions and groups, by name.
const std::map<std::string, int>& OldFormatCodes() {
    // Built once, on the first call. The codes end up in a byte table, so a new one must fit in 8
    // bits.
    static const std::map<std::string, int> codes = {{"file_get_contents", 3},
                                                     {"file_put_contents", 4},
                                                     {"curl_exec", 5},
                                                     {"fopen", 6},
                                                     {"fwrite", 7},
                                                     {"mysql_query", 8},
                                                     {"include", 10},
                                                     {"include_once", 11},
                                                     {"require", 12},
                                                     {"require_once", 13},
                                                     {"curl_init", 14},
                                                     {"symlink", 15},
                                                     {"socket_connect", 16},
                                                     {"register_shutdown_function", 17},
                                                     {"register_tick_function", 18},
                                                     {"base64_decode", 19},
                                                     {"str_rot13", 20},
                                                     {"str_replace", 21},
                                                     {"gzinflate", 22},
                                                     {"assert", 23},
                                                     {"passthru", 25},
                                                     {"gzdeflate", 26},
                                                     {"system", 27},
                                                     {"shell_exec", 28},
                                                     {"proc_open", 29},
                                                     {"popen", 30},
                                                     {"curl_multi_exec", 31},
                                                     {"parse_ini_file", 32},
                                                     {"show_source", 33},
                                                     {"eval", 34},
                                                     {"pcntl_exec", 35},
                                                     {"rawurldecode", 39},
                                                     {"preg_replace", 40},
                                                     {"trim", 41},
                                                     {"create_function", 42},
                                                     {"call_user_func", 43},
                                                     {"set_exception_handler", 44},
                                                     {"openssl_decrypt", 45},
                                                     {"strrev", 46},
                                                     {"gzuncompress", 47},
                                                     {"obf_ops", 48},
                                                     {"string_ops", 49},
                                                     {"exec", 50},
                                                     {"file", 51},
                                                     {"url", 52},
                                                     {"mail", 53},
                                                     {"fsockopen", 54},
                                                     {"stream_socket_client", 55},
                                                     {"pfsockopen", 56},
                                                     {"move_uploaded_file", 57}};
    return codes;
}

}  // namespace

// Each entry stands at the position equal to its bit. Together they take bits 0 to 15, which is
// why the counter for new conditions starts at 16; adding a fixed bit means moving that start too.
const RulesDatabaseConstEntry RulesDatabaseConst[16] = {{"write_log", 0},
                                                        {"false_positive", 1},
                                                        {"detect", 2},
                                                        {"arg", 3},
                                                        {"script", 4},
                                                        {"file_op_name", 5},
                                                        {"file_op_content", 6},
                                                        {"exclude_list_args", 7},
                                                        {"exclude_list_args_negative", 8},
                                                        {"exclude_list_script_negative", 9},
                                                        {"black_list", 10},
                                                        {"mail", 11},
                                                        {"fopen_read_negative", 12},
                                                        {"block", 13},
                                                        {"block_exclude", 14},
                                                        {"db_group", 15}};

RulesDatabase::RulesDatabase(const YamlRulesFile& file, std::string directory, unsigned threads)
    : Directory(std::move(directory)), threads_(threads == 0 ? AvailableProcessors() : threads) {
    long long id = 0;
    // A signature version that does not parse gives id 0 and adds no message to Err.
    Id = ParseDecimal(file.Signs, id) ? id : 0;
    RInit = std::make_unique<RulesDatabaseFunction>();
    RInit->Name = RULES_V2_RINIT_NAME;
    // These conditions are shared by whoever asks Fixed() for them, and asking for a bit outside
    // this list, such as 2, throws. They live in fixed_, apart from the numbered conditions in
    // indexes_.
    for (int bit : {1, 7, 8, 9, 10, 11, 12, 13, 14}) {
        auto index = std::make_unique<RulesDatabaseIndex>();
        index->Index = bit;
        index->Type = IndexType::Fixed;
        fixed_[bit] = std::move(index);
    }
    // The order matters. Groups come after functions, so a group's old code replaces a function's
    // for the same letter, and build() comes last because it freezes the number of bits.
    loadFunctions(file);
    loadGroups(file);
    loadRulesGroup(file);
    loadRules(file);
    loadFalsePositive(file);
    build();
}

std::unique_ptr<RulesDatabase> NewRulesDatabase(const YamlRulesFile& file, const std::string& directory,
                                                unsigned threads) {
    return std::make_unique<RulesDatabase>(file, directory, threads);
}

// Finds the function or creates it, so a name seen just in a danger or log list becomes a function
// too, with no letter. The returned address stays the same for the life of the database.
RulesDatabaseFunction* RulesDatabase::GetFunction(const std::string& name) {
    auto& slot = Functions[name];
    if (!slot) {
        slot = std::make_unique<RulesDatabaseFunction>();
        slot->Name = name;
        if (name == RULES_V2_FOPEN_NAME) FOpen = slot.get();
    }
    return slot.get();
}

// Takes the next free bit, the first being 16. The condition sits on the heap, so the returned
// pointer survives growth of indexes_.
RulesDatabaseIndex* RulesDatabase::NewIndex(IndexType type, std::vector<std::string> value) {
    auto index = std::make_unique<RulesDatabaseIndex>();
    index->Index = next_bit_++;
    index->Type = type;
    index->Value = std::move(value);
    indexes_.push_back(std::move(index));
    return indexes_.back().get();
}

// One bit per false-positive id, whoever asks first. A new bit also joins negative_bits_, so
// build() sets it in the initial bitmap; it must therefore be requested before that runs.
RulesDatabaseIndex* RulesDatabase::FalsePositiveIndex(int64_t id) {
    auto& slot = FalsePositiveMap[id];
    if (slot == nullptr) {
        slot = NewIndex(IndexType::FalsePositive, {});
        negative_bits_.push_back(slot->Index);
    }
    return slot;
}

// Reuses the bit of an expression already in this map. The maps are separate by kind, so the same
// text used as a detection and as an argument pattern gets two bits. The type counts on first use
// alone, so a map must be paired with one type.
RulesDatabaseIndex* RulesDatabase::ExpressionIndex(std::map<std::string, RulesDatabaseIndex*>& map,
                                                   IndexType type, const std::string& expression) {
    auto& slot = map[expression];
    if (slot == nullptr) slot = NewIndex(type, {expression});
    return slot;
}

std::vector<std::string> RulesDatabase::ReadFileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string content;
    if (auto error = ReadWholeFile(path, content)) {
        Err.push_back(Format("file '%s' read error: %s", path.c_str(), error->message.c_str()));
        return lines;
    }
    size_t start = 0;
    // The bound includes size() so that the text after the last line feed is visited as well;
    // taking a substring there is valid and yields an empty line, which is dropped. "a\n\nb" gives
    // "a" and "b".
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = TrimSpace(std::string_view(content).substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

void RulesDatabase::loadFunctions(const YamlRulesFile& file) {
    for (const auto& kv : file.Preffix) {
        // A key is a single byte, the letter, and the value is the function name. A bad pair is
        // reported and skipped before it can create a function.
        if (kv.Key.size() != 1 || kv.Value.empty()) {
            Err.push_back(Format("bad prefix: '%s' -> '%s'", kv.Key.c_str(), kv.Value.c_str()));
            continue;
        }
        const auto letter = static_cast<uint8_t>(kv.Key[0]);
        RulesDatabaseFunction* function = GetFunction(kv.Value);
        // Letter 0 means none assigned yet. The first letter stays: with a and then b both naming
        // eval, the second pair is reported and eval remains under a. Several functions may share
        // one letter, though.
        if (function->Letter != 0) {
            Err.push_back(Format("duplicated letter of function '%s': '%s' and '%s'", function->Name.c_str(),
                                 CharText(function->Letter).c_str(), CharText(letter).c_str()));
            continue;
        }
        function->Letter = letter;
        Letters[kv.Key].push_back(function);
        const auto code = OldFormatCodes().find(function->Name);
        // Old codes exist for a to z alone, because build() uses the letter's distance from 'a' as
        // a table position. When functions share a letter, the last one with a code wins: fopen
        // then fwrite leaves 7.
        if (letter >= 'a' && letter <= 'z' && code != OldFormatCodes().end()) {
            OldLetterCodes[letter] = code->second;
        }
    }
    for (const auto& name : file.Danger) {
        RulesDatabaseFunction* function = GetFunction(name);
        if (function->Danger)
            Err.push_back(Format("duplicated danger function: '%s'", name.c_str()));
        else
            function->Danger = true;
    }
    for (const auto& name : file.Writeloggers) {
        RulesDatabaseFunction* function = GetFunction(name);
        if (function->WriteLog) {
            Err.push_back(Format("warning: duplicated write log function: '%s'", name.c_str()));
        } else {
            function->WriteLog = true;
        }
    }
    for (const auto& name : file.DbFuncs) {
        RulesDatabaseFunction* function = GetFunction(name);
        if (function->IsDB)
            Err.push_back(Format("warning: duplicated db func: '%s'", name.c_str()));
        else
            function->IsDB = true;
    }
    if (Functions.empty()) {
        Err.push_back("no functions found");
        return;
    }
    // Functions still without a letter are gathered under "-" in name order. This has to follow
    // the lists above, since they can create functions.
    for (const auto& [name, function] : Functions) {
        if (function->Letter == 0) Letters["-"].push_back(function.get());
    }
    // Runs after the names are all in, because the parameter file is matched against existing
    // functions and never creates one.
    loadFunctionsParameters(JoinPath(Directory, "params_pattern_list.ini"));
}

void RulesDatabase::loadFunctionsParameters(const std::string& path) {
    for (const auto& line : ReadFileLines(path)) {
        const size_t colon = line.find(':');
        // Without a colon the position is npos and the whole line is taken as the name.
        const std::string name = TrimSpace(std::string_view(line).substr(0, colon));
        const auto found = Functions.find(name);
        if (found == Functions.end()) {
            // A line that starts with a colon has an empty name, and no message is given when that
            // is not found.
            if (!name.empty()) {
                Err.push_back(Format("function '%s' not found for parametrize", name.c_str()));
            }
            continue;
        }
        if (colon == std::string::npos) continue;  // a function without parameters
        RulesDatabaseFunction& function = *found->second;
        // Flags are switched on and not off, so several lines for one function add up. "curl_exec:
        // black_urls_list, rce_patterns_list" sets two of them. A colon at the very end leaves an
        // empty list.
        for (const auto& word : SplitTrimmed(std::string_view(line).substr(colon + 1), ',')) {
            // This word is accepted without setting anything; it is listed so that it does not
            // count as unknown.
            if (word == "log_check_list") continue;
            if (word == "black_urls_list")
                function.BlackUrlsList = true;
            else if (word == "rce_patterns_list")
                function.RcePatternsList = true;
            else if (word == "suspicious_files_list")
                function.SuspiciousFilesList = true;
            else
                Err.push_back(Format("function '%s' unknown parameter: '%s'", name.c_str(), word.c_str()));
        }
    }
}

// Here the pair runs the other way round from the prefixes: the key is the name and the value is
// the letter. No function is created; a group just supplies an old code, so "url" with letter u
// stores 52 for u. A name without an old code is passed over in silence.
void RulesDatabase::loadGroups(const YamlRulesFile& file) {
    for (const auto& kv : file.Groups) {
        if (kv.Key.empty() || kv.Value.size() != 1) {
            Err.push_back(Format("bad prefix: '%s' -> '%s'", kv.Key.c_str(), kv.Value.c_str()));
            continue;
        }
        const auto letter = static_cast<uint8_t>(kv.Value[0]);
        const auto code = OldFormatCodes().find(kv.Key);
        if (letter >= 'a' && letter <= 'z' && code != OldFormatCodes().end()) {
            OldLetterCodes[letter] = code->second;
        }
    }
}

void RulesDatabase::loadRulesGroup(const YamlRulesFile& file) {
    for (const auto& entry : file.RulesGroup) {
        // The first group with an id is kept; later ones are reported and dropped.
        if (RulesGroup.count(entry.GroupId) != 0) {
            Err.push_back(Format("duplicated rule group id: %lld '%s'", static_cast<long long>(entry.GroupId),
                                 entry.GroupName.c_str()));
            continue;
        }
        auto group = std::make_unique<RulesDatabaseRulesGroup>();
        group->Id = entry.GroupId;
        group->Name = TrimSpace(entry.GroupName);
        group->AppNameId = entry.AppNameId;
        group->Enabled = entry.Enabled;
        RulesGroup[entry.GroupId] = std::move(group);
    }
}

// Sets one bit per condition in a row of BitIndexSize words. That size must already be final and
// cover the highest bit in the set, or the write would fall outside the vector.
std::vector<uint64_t> RulesDatabase::MakeBitmap(const IndexSet& indexes) const {
    std::vector<uint64_t> words(static_cast<size_t>(BitIndexSize), 0);
    for (const auto& [bit, index] : indexes) {
        words[RULES_V2_BIT_WORD(static_cast<unsigned>(bit))] |= RULES_V2_BIT_MASK(static_cast<unsigned>(bit));
    }
    return words;
}

void RulesDatabase::build() {
    // Freezes the bit count: with five conditions added while loading it is 21. The word count and
    // the bitmaps below derive from it, so this comes before any MakeBitmap call.
    BitIndexExtra = next_bit_;
    BitIndexSize = static_cast<int>(RULES_V2_WORDS_FOR_BITS(static_cast<unsigned>(BitIndexExtra)));
    BitIndexBitmapInit.assign(static_cast<size_t>(BitIndexSize), 0);
    // Bits that start out set: the fixed 1, 8, 9 and 12, plus one for each false-positive
    // condition.
    for (int bit : negative_bits_) {
        BitIndexBitmapInit[RULES_V2_BIT_WORD(static_cast<unsigned>(bit))] |=
            RULES_V2_BIT_MASK(static_cast<unsigned>(bit));
    }
    for (const auto& [id, group] : RulesGroup) RulesGroupOutput.push_back(group.get());
    for (auto& fp : FalsePositive) fp->Bitmap = MakeBitmap(fp->Indexes);
    for (auto& rule : Rules) rule->Bitmap = MakeBitmap(rule->Indexes);

    std::vector<RulesDatabaseFunction*> compiled;
    // Functions go in name order and RInit last, and it is left out when it has no rules. This
    // order decides how sets are queued, hence the ids they receive.
    for (auto& [name, function] : Functions) compiled.push_back(function.get());
    if (!RInit->Rules.empty()) compiled.push_back(RInit.get());
    // The expressions are tested up front, all at once, so that the walk below (which
    // numbers extra indexes and orders the messages) stays one thread.
    std::vector<const RulesDatabaseIndex*> tested;
    if (DomainBlackList != nullptr) tested.push_back(DomainBlackList);
    if (ExcludeList != nullptr) tested.push_back(ExcludeList);
    for (const RulesDatabaseFunction* function : compiled) {
        for (const auto& [bit, index] : function->Indexes) tested.push_back(index);
    }
    testExpressions(tested);

    // The two lists are queued ahead of the functions' sets. MakeHS returns databases that are
    // still empty; the pointers are stored now and the images come from compileQueuedHS.
    if (DomainBlackList != nullptr) BlackListHS = MakeHS({DomainBlackList});
    if (ExcludeList != nullptr) ExcludeListHS = MakeHS({ExcludeList});
    for (RulesDatabaseFunction* function : compiled) buildFuncBitsHS(*function);
    compileQueuedHS();
    // Whether a set compiled is known just after compileQueuedHS, so the flag bits of failed
    // databases are taken out in this second pass.
    for (RulesDatabaseFunction* function : compiled) dropMissingHSBits(*function);
    // In the output RInit stands first, unlike in the compile order. Functions without rules are
    // listed too.
    if (!RInit->Rules.empty()) FunctionOutput.push_back(RInit.get());
    for (auto& [name, function] : Functions) FunctionOutput.push_back(function.get());

    LetterOldConv.assign(RULES_V2_LETTER_TABLE_SIZE, RULES_V2_LETTER_NONE);
    for (const auto& [letter, code] : OldLetterCodes) {
        // The loaders admit a to z alone, so the position lies between 0 and 25. With curl_exec on
        // c, slot 2 holds 5, and letters without a code keep the filler value.
        LetterOldConv[static_cast<size_t>(letter - 'a')] = static_cast<uint8_t>(code);
    }
}

}  // namespace sigforge
