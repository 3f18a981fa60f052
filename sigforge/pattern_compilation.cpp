// Compilation of the condition sets into Hyperscan databases, with PCRE confirmation
// patterns for the expressions Hyperscan can only approximate.
#include <pcre.h>

#include "sigforge/hs_compiler.h"
#include "sigforge/pcre_compiler.h"
#include "sigforge/rules_database.h"
#include "formats/rules_v2_layout.h"
#include "sigforge/text_format.h"

namespace sigforge {
namespace {

// The reader runs confirmations anchored at offset 0. An expression that may match
// anywhere is confirmed through a lazy lead-in; the group does not capture, so
// back-reference numbers stay as written.
// A "\E" closes a quote the expression leaves open, so it cannot swallow the ")".
std::string ConfirmationExpression(const std::string& expression, bool anchored) {
    if (anchored) return expression;
    const bool quotes = expression.find("\\Q") != std::string::npos;
    return ".*?(?:" + expression + (quotes ? "\\E)" : ")");
}

}  // namespace

std::string RulesDatabase::makeIndexSign(const std::vector<RulesDatabaseIndex*>& indexes) const {
    std::vector<uint8_t> bytes(static_cast<size_t>(BitIndexSize) * 8, 0);
    for (const RulesDatabaseIndex* index : indexes) {
        const auto bit = static_cast<size_t>(index->Index);
        if (bit / 8 < bytes.size()) bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    std::string sign;
    for (uint8_t b : bytes) sign += Format("%02x", b);
    return sign;
}

const RulesDatabasePcre* RulesDatabase::Pcre(const std::string& expression, bool anchored) {
    const std::string confirmation = ConfirmationExpression(expression, anchored);
    const auto found = pcre_cache_.find(confirmation);
    if (found != pcre_cache_.end()) return found->second.get();
    pcre8::Compiled compiled;
    // Dot-all as on the Hyperscan side, so the confirmation accepts what Hyperscan found.
    if (auto error = pcre8::Compile(confirmation, PCRE_DOTALL, compiled)) {
        Err.push_back(Format("compile pcre error: '%s': %s", expression.c_str(), error->message.c_str()));
        pcre_cache_[confirmation] = nullptr;
        return nullptr;
    }
    auto pattern = std::make_unique<RulesDatabasePcre>();
    pattern->Expression = confirmation;
    pattern->Pcre = std::move(compiled.code);
    pattern->PcreExtra = std::move(compiled.study);
    return (pcre_cache_[confirmation] = std::move(pattern)).get();
}

RulesDatabaseExtraIndex* RulesDatabase::PcreExtraIndex(int target, const std::string& expression,
                                                       bool anchored) {
    const std::string key = std::to_string(target) + "/" + expression;
    const auto found = extra_index_cache_.find(key);
    if (found != extra_index_cache_.end()) return found->second.get();
    const RulesDatabasePcre* pattern = Pcre(expression, anchored);
    if (pattern == nullptr) {
        extra_index_cache_[key] = nullptr;
        return nullptr;
    }
    auto extra = std::make_unique<RulesDatabaseExtraIndex>();
    extra->Index = next_bit_++;
    extra->TargetIndex = target;
    extra->Pcre = pattern;
    ExtraIndexArray.push_back(extra.get());
    return (extra_index_cache_[key] = std::move(extra)).get();
}

RulesDatabaseHS* RulesDatabase::MakeHS(const std::vector<RulesDatabaseIndex*>& indexes) {
    if (indexes.empty()) return nullptr;
    const std::string sign = makeIndexSign(indexes);
    const auto cached = hsMap.find(sign);
    if (cached != hsMap.end()) return cached->second.get();

    std::vector<hs::Pattern> patterns;
    for (const RulesDatabaseIndex* index : indexes) {
        for (const std::string& expression : index->Value) {
            auto [test, error] =
                hs::Compile(expression, HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH, HS_MODE_BLOCK, nullptr);
            if (test != nullptr) {
                hs::FreeDatabase(test);
                patterns.push_back({expression, HS_FLAG_DOTALL, static_cast<unsigned>(index->Index)});
                continue;
            }
            auto [prefilter, prefilter_error] =
                hs::Compile(expression, HS_FLAG_PREFILTER | HS_FLAG_DOTALL, HS_MODE_BLOCK, nullptr);
            if (prefilter == nullptr) {
                Err.push_back(Format("compile hyperscan error: '%s': %s", expression.c_str(),
                                     prefilter_error->message.c_str()));
                continue;
            }
            hs::FreeDatabase(prefilter);
            // Call-trace expressions are matched from the start of the trace; every other
            // expression may match anywhere in its text.
            const bool anchored = index->Type == IndexType::Detect;
            RulesDatabaseExtraIndex* extra = PcreExtraIndex(index->Index, expression, anchored);
            if (extra == nullptr) continue;
            patterns.push_back(
                {expression, HS_FLAG_PREFILTER | HS_FLAG_DOTALL, static_cast<unsigned>(extra->Index)});
        }
    }
    if (patterns.empty()) {
        hsMap[sign] = nullptr;
        return nullptr;
    }
    const hs_platform_info_t generic{};
    auto [db, error] = hs::CompileMulti(patterns, HS_MODE_BLOCK, generic);
    if (db == nullptr) {
        std::string list;
        for (const auto& p : patterns) list += (list.empty() ? "'" : ",'") + p.Expression + "'";
        Err.push_back(Format("compile hyperscan error: %s [%zu]{%s}: %s", sign.c_str(), patterns.size(),
                             list.c_str(), error->message.c_str()));
        hsMap[sign] = nullptr;
        return nullptr;
    }
    auto compiled = std::make_unique<RulesDatabaseHS>();
    compiled->Id = next_hs_id_++;
    compiled->Sign = sign;
    if (auto [size, size_error] = hs::DatabaseSize(db); !size_error) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(db);
        compiled->DB.assign(bytes, bytes + size);
    }
    hs::FreeDatabase(db);
    HS.push_back(compiled.get());
    return (hsMap[sign] = std::move(compiled)).get();
}

void RulesDatabase::buildFuncBitsHS(RulesDatabaseFunction& function) {
    uint64_t extra = 0;
    std::vector<RulesDatabaseIndex*> detect, args, script, op_name, op_content;
    for (const auto& [bit, index] : function.Indexes) {
        switch (index->Type) {
            case IndexType::Fixed:
                extra |= 1ULL << bit;
                break;
            case IndexType::Detect:
                detect.push_back(index);
                extra |= 1ULL << RULES_V2_FN_FLAG_DETECT;
                break;
            case IndexType::Args:
                args.push_back(index);
                extra |= 1ULL << RULES_V2_FN_FLAG_ARG;
                break;
            case IndexType::Script:
                script.push_back(index);
                extra |= 1ULL << RULES_V2_FN_FLAG_SCRIPT;
                break;
            case IndexType::FileOpName:
                op_name.push_back(index);
                extra |= 1ULL << RULES_V2_FN_FLAG_FILE_OP_NAME;
                break;
            case IndexType::FileOpContent:
                op_content.push_back(index);
                extra |= 1ULL << RULES_V2_FN_FLAG_FILE_OP_CONTENT;
                break;
            default:
                break;
        }
    }
    if (function.WriteLog) extra |= 1ULL << RULES_V2_FN_FLAG_WRITE_LOG;
    if (function.IsDB) extra |= 1ULL << RULES_V2_FN_FLAG_DB_GROUP;
    function.DetectReHS = MakeHS(detect);
    function.ArgsReHS = MakeHS(args);
    function.ScriptNameReHS = MakeHS(script);
    function.FileOpNameReHS = MakeHS(op_name);
    function.FileOpContentReHS = MakeHS(op_content);
    auto drop = [&](bool absent, unsigned bit) {
        if (absent) extra &= ~(1ULL << bit);
    };
    drop(function.DetectReHS == nullptr, RULES_V2_FN_FLAG_DETECT);
    drop(function.ArgsReHS == nullptr, RULES_V2_FN_FLAG_ARG);
    drop(function.ScriptNameReHS == nullptr, RULES_V2_FN_FLAG_SCRIPT);
    drop(function.FileOpNameReHS == nullptr, RULES_V2_FN_FLAG_FILE_OP_NAME);
    drop(function.FileOpContentReHS == nullptr, RULES_V2_FN_FLAG_FILE_OP_CONTENT);
    for (unsigned bit : {RULES_V2_FN_FLAG_EXCLUDE_LIST_ARGS, RULES_V2_FN_FLAG_EXCLUDE_LIST_ARGS_NEGATIVE,
                         RULES_V2_FN_FLAG_EXCLUDE_LIST_SCRIPT_NEGATIVE}) {
        drop(ExcludeListHS == nullptr, bit);
    }
    drop(BlackListHS == nullptr, RULES_V2_FN_FLAG_BLACK_LIST);
    function.Extra = extra;
}

}  // namespace sigforge
