// The in-memory rules database built from the rule sources: hooked functions, rules,
// false-positive records, groups, condition bits and the compiled pattern databases that
// the rule database file holds.
#pragma once

#include <hs/hs.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/rules_v2_layout.h"
#include "sigforge/error.h"
#include "sigforge/hs_compiler.h"
#include "sigforge/yaml_rules_file.h"

namespace sigforge {

// Kinds of condition (the `Type` of an index).
enum class IndexType : int {
    Fixed = 0,
    FalsePositive = 1,
    Detect = 2,
    Args = 3,
    Script = 4,
    FileOpName = 5,
    FileOpContent = 6,
    ExcludeList = 7,
};

// One condition, that is one bit; any one of its expressions matching sets the bit.
struct RulesDatabaseIndex {
    int Index = 0;
    IndexType Type = IndexType::Fixed;
    std::vector<std::string> Value;
};

// A set of conditions, ordered by bit so every walk over it is reproducible.
using IndexSet = std::map<int, RulesDatabaseIndex*>;

// Target words of a rule.
enum RuleTarget : int {
    kTargetNone = 0,
    kTargetNotBlockPositiveScriptNegative = 1,  // "fpa_notblock_postitive_script_negative"
    kTargetNegative = 2,                        // "fpa_negative"
    kTargetNegativeOnly = 3,                    // "fpa_negative_only"
    kTargetBeforeExecution = 4,                 // "before_execution_negative"
};

struct RulesDatabaseRulesGroup {
    int64_t Id = 0;
    std::string Name;
    int64_t AppNameId = 0;
    bool Enabled = false;
};

struct RulesDatabaseFunction;

struct RulesDatabaseRule {
    int64_t Id = 0;
    int64_t Level = 0;
    RulesDatabaseRulesGroup* Group = nullptr;
    std::string Description;
    std::string CheckRight;
    std::string CheckWrong;
    std::string Detection;
    std::string CheckBuf;
    std::string FileOpName;
    std::string FileOpContent;
    std::string CheckExt;
    std::string ScriptExt;
    bool CheckFpSkip = false;
    std::vector<int64_t> CheckFpList;
    std::vector<std::string> DangerFiles;
    int Target = 0;
    int Action = RULES_V2_ACTION_NONE;
    std::vector<RulesDatabaseFunction*> Functions;
    bool CheckBlock = false;
    bool CheckBlockExcl = false;
    bool CheckMail = false;
    IndexSet Indexes;
    std::vector<uint64_t> Bitmap;
};

struct RulesDatabaseFalsePositive {
    int64_t Id = 0;
    std::string FileName;
    std::string Detection;
    std::string CheckRight;
    std::string CheckWrong;
    RulesDatabaseIndex* Index = nullptr;
    IndexSet Indexes;
    std::vector<uint64_t> Bitmap;
};

// One compiled Hyperscan database and its image bytes.
struct RulesDatabaseHS {
    int Id = 0;
    std::string Sign;
    std::vector<uint8_t> DB;
};

struct RulesDatabasePcre {
    std::string Expression;
    std::vector<uint8_t> Pcre;
    std::vector<uint8_t> PcreExtra;
};

struct RulesDatabaseExtraIndex {
    int Index = 0;
    int TargetIndex = 0;
    const RulesDatabasePcre* Pcre = nullptr;
};

struct RulesDatabaseFunction {
    std::string Name;
    uint8_t Letter = 0;
    bool Danger = false;
    bool WriteLog = false;
    bool IsDB = false;
    bool BlackUrlsList = false;
    bool RcePatternsList = false;
    bool SuspiciousFilesList = false;
    IndexSet Indexes;
    std::vector<RulesDatabaseFalsePositive*> FP;
    std::vector<RulesDatabaseRule*> Rules;
    uint64_t Extra = 0;
    RulesDatabaseHS* DetectReHS = nullptr;
    RulesDatabaseHS* ArgsReHS = nullptr;
    RulesDatabaseHS* ScriptNameReHS = nullptr;
    RulesDatabaseHS* FileOpNameReHS = nullptr;
    RulesDatabaseHS* FileOpContentReHS = nullptr;
};

// Names and numbers of the fixed condition bits.
struct RulesDatabaseConstEntry {
    const char* name;
    int bit;
};
extern const RulesDatabaseConstEntry RulesDatabaseConst[16];

class RulesDatabase {
  public:
    // `threads` bounds the Hyperscan compiles run at once; 0 means one per processor this
    // process may use. The result is the same for every count.
    RulesDatabase(const YamlRulesFile& file, std::string directory, unsigned threads = 0);
    RulesDatabase(const RulesDatabase&) = delete;
    RulesDatabase& operator=(const RulesDatabase&) = delete;

    std::string Directory;
    int64_t Id = 0;
    std::map<std::string, std::unique_ptr<RulesDatabaseFunction>> Functions;
    std::map<std::string, std::vector<RulesDatabaseFunction*>> Letters;
    std::map<uint8_t, int> OldLetterCodes;
    std::vector<std::unique_ptr<RulesDatabaseFalsePositive>> FalsePositive;
    std::map<int64_t, std::unique_ptr<RulesDatabaseRulesGroup>> RulesGroup;
    std::vector<std::unique_ptr<RulesDatabaseRule>> Rules;
    std::unique_ptr<RulesDatabaseFunction> RInit;
    RulesDatabaseFunction* FOpen = nullptr;
    std::vector<std::string> Err;

    std::map<int64_t, RulesDatabaseIndex*> FalsePositiveMap;
    std::map<std::string, RulesDatabaseIndex*> DetectReMap;
    std::map<std::string, RulesDatabaseIndex*> ArgsReMap;
    std::map<std::string, RulesDatabaseIndex*> ScriptNameReMap;
    std::map<std::string, RulesDatabaseIndex*> FileOpNameReMap;
    std::map<std::string, RulesDatabaseIndex*> FileOpContentReMap;
    std::map<std::string, RulesDatabaseIndex*> FileListFileMap;
    std::map<std::string, std::vector<std::string>> FileListContentMap;
    RulesDatabaseIndex* ExcludeList = nullptr;
    RulesDatabaseIndex* DomainBlackList = nullptr;

    int BitIndexSize = 1;
    int BitIndexExtra = 16;
    std::vector<uint64_t> BitIndexBitmapInit;
    std::vector<uint8_t> LetterOldConv;
    std::vector<RulesDatabaseRulesGroup*> RulesGroupOutput;
    std::vector<RulesDatabaseFunction*> FunctionOutput;

    std::vector<RulesDatabaseHS*> HS;
    std::vector<RulesDatabaseExtraIndex*> ExtraIndexArray;
    RulesDatabaseHS* BlackListHS = nullptr;
    RulesDatabaseHS* ExcludeListHS = nullptr;
    // Signature -> database; null after a failed compile of that set.
    std::map<std::string, std::unique_ptr<RulesDatabaseHS>> hsMap;

    // The shared fixed condition of a bit (1, 7 to 14).
    RulesDatabaseIndex* Fixed(int bit) { return fixed_.at(bit).get(); }

    // Reads a list file of the rules directory; a read error goes to `Err`.
    std::vector<std::string> ReadFileLines(const std::string& path);

    // The letters and call-trace index of a normalised detection.
    struct DetectReResult {
        std::vector<uint8_t> plain;
        std::vector<uint8_t> black;
        RulesDatabaseIndex* index = nullptr;
    };
    DetectReResult DetectRe(const std::string& detection);

    RulesDatabaseIndex* BlackList();
    void CheckExcludeList();
    const std::vector<std::string>& getFileListFile(const std::string& name);
    RulesDatabaseIndex* FileListFile(const std::vector<std::string>& names);

    // The database of a set of conditions. A set not met before is queued: its database
    // has no id and no image until compileQueuedHS has run, and may then turn out to fail.
    RulesDatabaseHS* MakeHS(const std::vector<RulesDatabaseIndex*>& indexes);
    std::string makeIndexSign(const std::vector<RulesDatabaseIndex*>& indexes) const;
    // The confirmation pattern of a prefiltered expression; an unanchored one is compiled
    // so that a match from offset 0 finds it anywhere.
    const RulesDatabasePcre* Pcre(const std::string& expression, bool anchored);
    RulesDatabaseExtraIndex* PcreExtraIndex(int target, const std::string& expression, bool anchored);
    // Sets the function's five databases and its full flag word; dropMissingHSBits takes
    // out the bits of the databases that did not compile, once compileQueuedHS has run.
    void buildFuncBitsHS(RulesDatabaseFunction& function);
    void dropMissingHSBits(RulesDatabaseFunction& function) const;
    // Test-compiles each expression of the sets (on several threads) and remembers how it
    // can be compiled, so that an expression met in many sets is tested once.
    void testExpressions(const std::vector<const RulesDatabaseIndex*>& indexes);
    // Compiles every queued set (on several threads); ids, the database list and the
    // failure messages follow the order in which the sets were queued.
    void compileQueuedHS();

  private:
    void loadFunctions(const YamlRulesFile& file);
    void loadFunctionsParameters(const std::string& path);
    void loadGroups(const YamlRulesFile& file);
    void loadRulesGroup(const YamlRulesFile& file);
    void loadRules(const YamlRulesFile& file);
    void addRuleConditions(RulesDatabaseRule& rule);
    void attachRule(RulesDatabaseRule* rule, RulesDatabaseRule* copy, const DetectReResult& detect);
    const std::vector<RulesDatabaseFunction*>& FunctionsOf(uint8_t letter) const;
    void loadFalsePositive(const YamlRulesFile& file);
    void build();

    RulesDatabaseFunction* GetFunction(const std::string& name);
    RulesDatabaseIndex* NewIndex(IndexType type, std::vector<std::string> value);
    RulesDatabaseIndex* FalsePositiveIndex(int64_t id);
    RulesDatabaseIndex* ExpressionIndex(std::map<std::string, RulesDatabaseIndex*>& map, IndexType type,
                                        const std::string& expression);
    std::vector<uint64_t> MakeBitmap(const IndexSet& indexes) const;
    std::vector<uint8_t> LetteredKeys() const;
    void Attach(RulesDatabaseFunction& function, RulesDatabaseRule* rule);
    void Attach(RulesDatabaseFunction& function, RulesDatabaseFalsePositive* fp);

    int next_bit_ = 16;
    int next_hs_id_ = 1;
    std::vector<int> negative_bits_{1, 8, 9, 12};
    std::map<int, std::unique_ptr<RulesDatabaseIndex>> fixed_;
    std::vector<std::unique_ptr<RulesDatabaseIndex>> indexes_;
    std::map<std::string, std::unique_ptr<RulesDatabasePcre>> pcre_cache_;
    std::map<std::string, std::unique_ptr<RulesDatabaseExtraIndex>> extra_index_cache_;
    bool black_list_loaded_ = false;

    // How an expression compiles alone: as it is, only as a prefilter, or not at all
    // (with the prefilter compile's error).
    struct ExpressionTest {
        enum Mode { kPlain, kPrefilter, kRejected } mode = kPlain;
        std::string error;
    };
    std::map<std::string, ExpressionTest> expression_tests_;
    static ExpressionTest compileAlone(const std::string& expression);
    const ExpressionTest& testExpression(const std::string& expression);

    // A set waiting for its multi-pattern compile, and the place in `Err` where its
    // failure message belongs.
    struct QueuedHS {
        RulesDatabaseHS* database = nullptr;
        std::vector<hs::Pattern> patterns;
        size_t message_position = 0;
        MaybeError error;
    };
    std::vector<QueuedHS> queued_hs_;
    unsigned threads_ = 0;
};

// Builds the rules database from decoded sources; load problems are in its `Err`.
std::unique_ptr<RulesDatabase> NewRulesDatabase(const YamlRulesFile& file, const std::string& directory,
                                                unsigned threads = 0);

}  // namespace sigforge
