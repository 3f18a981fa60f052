// Compilation of the condition sets into Hyperscan databases, with PCRE confirmation
// patterns for the expressions Hyperscan can only approximate.
#include <pcre.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "sigforge/hs_compiler.h"
#include "sigforge/pcre_compiler.h"
#include "sigforge/rules_database.h"
#include "formats/rules_v2_layout.h"
#include "sigforge/text_format.h"
#include "sigforge/work_pool.h"

namespace sigforge {
namespace {

// The reader runs confirmations anchored at offset 0. An expression that may match
// anywhere is confirmed through a lazy lead-in; the group does not capture, so
// back-reference numbers stay as written.
// A "\E" closes a quote the expression leaves open, so it cannot swallow the ")".
std::string ConfirmationExpression(const std::string& expression, bool anchored) {
    if (anchored) return expression;
    const bool quotes = expression.find("\\Q") != std::string::npos;
    // The group keeps the lead-in in front of all branches: "a|b" becomes ".*?(?:a|b)", while
    // without it ".*?" would belong to "a" alone. An open quote such as "\Qa(b" becomes
    // ".*?(?:\Qa(b\E)". When the quote is already closed, PCRE ignores the extra "\E".
    return ".*?(?:" + expression + (quotes ? "\\E)" : ")");
}

}  // namespace

// Builds the cache key of a set by setting one bit per index and printing the bytes in hex, lowest
// byte first. Indexes 0 and 9 set byte 0 to 01 and byte 1 to 02, so the sign starts with "0102".
// The order of the indexes does not matter, and BitIndexSize fixes the length, so it must not
// change between calls.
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

// Looks up or compiles the confirmation pattern. The cache key is the final confirmation text, so
// an expression used both anchored and unanchored gets two entries. pcre_cache_ owns the result;
// callers hold a borrowed pointer.
const RulesDatabasePcre* RulesDatabase::Pcre(const std::string& expression, bool anchored) {
    const std::string confirmation = ConfirmationExpression(expression, anchored);
    const auto found = pcre_cache_.find(confirmation);
    if (found != pcre_cache_.end()) return found->second.get();
    pcre8::Compiled compiled;
    // Dot-all as on the Hyperscan side, so the confirmation accepts what Hyperscan found.
    if (auto error = pcre8::Compile(confirmation, PCRE_DOTALL, compiled)) {
        Err.push_back(Format("compile pcre error: '%s': %s", expression.c_str(), error->message.c_str()));
        // The failure is cached as null, so asking again returns null without a second message.
        pcre_cache_[confirmation] = nullptr;
        return nullptr;
    }
    auto pattern = std::make_unique<RulesDatabasePcre>();
    pattern->Expression = confirmation;
    pattern->Pcre = std::move(compiled.code);
    pattern->PcreExtra = std::move(compiled.study);
    return (pcre_cache_[confirmation] = std::move(pattern)).get();
}

// Gives a prefiltered expression its own bit, tied to the index it stands for and to its
// confirmation pattern. The key starts with the decimal target, so its first "/" ends the number
// whatever the expression contains. The anchored flag is not part of the key, because MakeHS
// derives it from the type of the target index.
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
    // The bit is taken only once the pattern has compiled, so a failed expression uses up no
    // number. ExtraIndexArray borrows the pointer and extra_index_cache_ owns the object.
    extra->Index = next_bit_++;
    extra->TargetIndex = target;
    extra->Pcre = pattern;
    ExtraIndexArray.push_back(extra.get());
    return (extra_index_cache_[key] = std::move(extra)).get();
}

// Finds out how one expression can be used by compiling it and throwing the database away: first
// exactly, then as a prefilter. A back-reference such as "(a)\1" fails the first attempt and can
// pass the second. It touches no member data, which lets testExpressions run it on several
// threads.
RulesDatabase::ExpressionTest RulesDatabase::compileAlone(const std::string& expression) {
    ExpressionTest result;
    auto [test, error] =
        hs::Compile(expression, HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH, HS_MODE_BLOCK, nullptr);
    if (test != nullptr) {
        hs::FreeDatabase(test);
        return result;
    }
    auto [prefilter, prefilter_error] =
        hs::Compile(expression, HS_FLAG_PREFILTER | HS_FLAG_DOTALL, HS_MODE_BLOCK, nullptr);
    if (prefilter != nullptr) {
        hs::FreeDatabase(prefilter);
        result.mode = ExpressionTest::kPrefilter;
    } else {
        result.mode = ExpressionTest::kRejected;
        // The text kept is that of the prefilter attempt; the error of the exact attempt is
        // dropped.
        result.error = prefilter_error->message;
    }
    return result;
}

// Returns the remembered verdict, or compiles on the spot for an expression testExpressions has
// not seen. The reference points into expression_tests_, so entries must not be erased while a
// caller such as MakeHS still reads it.
const RulesDatabase::ExpressionTest& RulesDatabase::testExpression(const std::string& expression) {
    const auto found = expression_tests_.find(expression);
    if (found != expression_tests_.end()) return found->second;
    return expression_tests_[expression] = compileAlone(expression);
}

// Fills the verdict cache in parallel ahead of MakeHS, whose own lookups would otherwise compile
// one expression at a time. The views and pointers collected here refer to the strings inside the
// indexes, so those must stay unchanged until the call ends.
void RulesDatabase::testExpressions(const std::vector<const RulesDatabaseIndex*>& indexes) {
    std::set<std::string_view> seen;
    std::vector<const std::string*> expressions;
    for (const RulesDatabaseIndex* index : indexes) {
        for (const std::string& expression : index->Value) {
            if (expression_tests_.count(expression) == 0 && seen.insert(expression).second)
                expressions.push_back(&expression);
        }
    }
    std::vector<ExpressionTest> results(expressions.size());
    std::vector<size_t> order(expressions.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Each job writes only its own slot of results, so no lock is needed; the shared map is filled
    // afterwards on the calling thread. This relies on RunJobs returning after the last job is
    // done.
    RunJobs(order, threads_, [&](size_t i) { results[i] = compileAlone(*expressions[i]); });
    for (size_t i = 0; i < expressions.size(); ++i)
        expression_tests_[*expressions[i]] = std::move(results[i]);
}

// Turns a set of indexes into a database object without compiling it: the patterns go into
// queued_hs_ and DB is filled later by compileQueuedHS. Equal sets get the same object through
// hsMap, so several functions may point to one database.
RulesDatabaseHS* RulesDatabase::MakeHS(const std::vector<RulesDatabaseIndex*>& indexes) {
    if (indexes.empty()) return nullptr;
    const std::string sign = makeIndexSign(indexes);
    const auto cached = hsMap.find(sign);
    if (cached != hsMap.end()) return cached->second.get();

    std::vector<hs::Pattern> patterns;
    for (const RulesDatabaseIndex* index : indexes) {
        for (const std::string& expression : index->Value) {
            const ExpressionTest& test = testExpression(expression);
            if (test.mode == ExpressionTest::kPlain) {
                // An exact pattern reports the index's own number. A prefiltered one reports its
                // extra index instead: with next_bit_ at 300, an expression of index 5 gets
                // pattern id 300, and the extra record with TargetIndex 5 leads back to it.
                patterns.push_back({expression, HS_FLAG_DOTALL, static_cast<unsigned>(index->Index)});
                continue;
            }
            if (test.mode == ExpressionTest::kRejected) {
                Err.push_back(
                    Format("compile hyperscan error: '%s': %s", expression.c_str(), test.error.c_str()));
                // Only this expression is left out; the others of the set still go into the
                // database.
                continue;
            }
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
        // Null is remembered for the sign, so a later request for the same set does not add the
        // same messages again.
        hsMap[sign] = nullptr;
        return nullptr;
    }
    auto queued = std::make_unique<RulesDatabaseHS>();
    queued->Sign = sign;
    // Err.size() marks where a compile error of this set belongs among the messages, as if the set
    // had been compiled right here.
    queued_hs_.push_back({queued.get(), std::move(patterns), Err.size(), std::nullopt});
    return (hsMap[sign] = std::move(queued)).get();
}

void RulesDatabase::compileQueuedHS() {
    // Largest sets first, so the longest compiles do not start last.
    std::vector<size_t> order(queued_hs_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return queued_hs_[a].patterns.size() > queued_hs_[b].patterns.size();
    });
    // A job touches only its own queue entry and the database object that entry points to. Err, HS
    // and next_hs_id_ are left to the loop below, which runs on one thread.
    RunJobs(order, threads_, [this](size_t i) {
        QueuedHS& job = queued_hs_[i];
        // A zeroed platform record asks Hyperscan for a generic target, so the stored database
        // does not depend on the CPU of the build machine. compileAlone passes null, meaning the
        // current host, as its databases are never kept.
        const hs_platform_info_t generic{};
        auto [db, error] = hs::CompileMulti(job.patterns, HS_MODE_BLOCK, generic);
        if (db == nullptr) {
            job.error = std::move(error);
            return;
        }
        if (auto [size, size_error] = hs::DatabaseSize(db); !size_error) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(db);
            job.database->DB.assign(bytes, bytes + size);
        }
        hs::FreeDatabase(db);
    });

    std::set<const RulesDatabaseHS*> failed;
    size_t inserted = 0;
    // Results are taken in queue order rather than in order of completion, so ids and messages do
    // not vary with thread timing. A failed set takes no id.
    for (QueuedHS& job : queued_hs_) {
        if (!job.error) {
            job.database->Id = next_hs_id_++;
            HS.push_back(job.database);
            continue;
        }
        std::string list;
        for (const auto& p : job.patterns) list += (list.empty() ? "'" : ",'") + p.Expression + "'";
        // Each message already inserted shifts the later places by one. Two failures that both
        // recorded position 2 land at 2 and 3 and so keep their order.
        Err.insert(Err.begin() + static_cast<std::ptrdiff_t>(job.message_position + inserted),
                   Format("compile hyperscan error: %s [%zu]{%s}: %s", job.database->Sign.c_str(),
                          job.patterns.size(), list.c_str(), job.error->message.c_str()));
        ++inserted;
        failed.insert(job.database);
    }
    if (failed.empty()) {
        queued_hs_.clear();
        return;
    }
    // Clears a pointer to a failed database. All holders are cleared before hsMap, the owner,
    // releases the objects; the other order would leave them dangling.
    auto forget = [&](RulesDatabaseHS*& database) {
        if (failed.count(database) != 0) database = nullptr;
    };
    forget(BlackListHS);
    forget(ExcludeListHS);
    for (auto& [name, function] : Functions) {
        for (RulesDatabaseHS** database :
             {&function->DetectReHS, &function->ArgsReHS, &function->ScriptNameReHS,
              &function->FileOpNameReHS, &function->FileOpContentReHS})
            forget(*database);
    }
    for (RulesDatabaseHS** database : {&RInit->DetectReHS, &RInit->ArgsReHS, &RInit->ScriptNameReHS,
                                       &RInit->FileOpNameReHS, &RInit->FileOpContentReHS})
        forget(*database);
    for (auto& [sign, database] : hsMap) {
        if (failed.count(database.get()) != 0) database.reset();
    }
    queued_hs_.clear();
}

// Sorts a function's indexes by type, requests one database per type and works out the flag word.
// A Fixed index sets its own bit, so its number must be below 64; the other types handled here
// share one flag each. The flags are set before it is known whether a database comes out, and
// dropMissingHSBits corrects them later.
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
    function.Extra = extra;
}

// Clears the flags whose database is null, and sets none. It has to run after compileQueuedHS,
// which may still turn pointers to null. If the only Args expression of a function was rejected,
// ArgsReHS is null and the Args flag goes.
void RulesDatabase::dropMissingHSBits(RulesDatabaseFunction& function) const {
    uint64_t extra = function.Extra;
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
