/*
 * Turns the loaded sources and the built database into text for the log. Apart from Logger, which
 * writes to its stream, the functions here read their arguments and return strings. BuildSummary
 * wraps FunctionListing, which takes the last column of a line from FunctionDescription, which in
 * turn counts expressions by condition type. The database must be fully constructed first, because
 * its HS ids and images are filled in by the last step of that.
 */
#include "sigforge/report.h"

#include <ctime>
#include <vector>

#include "formats/rules_v2_layout.h"
#include "sigforge/text_format.h"

namespace sigforge {
namespace {

// Pads the id to four digits, so id 7 becomes hs0007.
std::string HsName(const RulesDatabaseHS* hs) {
    return hs == nullptr ? "nil" : Format("hs%04d", hs->Id);
}

struct ExpressionCount {
    size_t expressions = 0;
    size_t single = 0;  // indexes with exactly one expression
    size_t multi = 0;   // indexes with any other number
};

// Tallies the function's conditions of one type. Script conditions holding 1, 1 and 3 expressions
// give expressions 5, single 2 and multi 1; a condition with no expressions would also count as
// multi.
ExpressionCount CountExpressions(const RulesDatabaseFunction& function, IndexType type) {
    ExpressionCount count;
    for (const auto& [bit, index] : function.Indexes) {
        if (index->Type != type) continue;
        count.expressions += index->Value.size();
        if (index->Value.size() == 1)
            ++count.single;
        else
            ++count.multi;
    }
    return count;
}

// Pads to `width` characters, counting a UTF-8 character (or a stray byte) as one, so
// names that are not ASCII line up with the others.
std::string PadCharacters(const std::string& text, size_t width) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++characters) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t len = b < 0x80             ? 1
                     : (b & 0xE0) == 0xC0 ? 2
                     : (b & 0xF0) == 0xE0 ? 3
                     : (b & 0xF8) == 0xF0 ? 4
                                          : 1;
        // A sequence cut off by the end of the text falls back to one byte, which also keeps the
        // loop below from reading past the end.
        if (len > text.size() - i) len = 1;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        }
        i += len;
    }
    // Longer names are returned whole, not cut. The subtraction is unsigned, so the comparison has
    // to come first: 27 characters at width 25 would otherwise ask for an enormous padding.
    return characters >= width ? text : text + std::string(width - characters, ' ');
}

}  // namespace

void Logger::Print(const std::string& line) {
    out_ << LogPrefix(std::time(nullptr)) << line;
    if (line.empty() || line.back() != '\n') out_ << '\n';
    out_.flush();
}

std::string SourcesSummary(const YamlRulesFile& file) {
    std::string out;
    out += "file.Signs = " + QuoteText(file.Signs) + "\n";
    out += Format("file.Danger = %zu\n", file.Danger.size());
    out += Format("file.Writeloggers = %zu\n", file.Writeloggers.size());
    out += Format("file.Groups = %zu\n", file.Groups.size());
    out += Format("file.Preffix = %zu\n", file.Preffix.size());
    out += Format("file.FpRules = %zu\n", file.FpRules.size());
    out += Format("file.RulesGroup = %zu\n", file.RulesGroup.size());
    out += Format("file.RulesMap = %zu\n", file.Rules.size());
    return out;
}

std::string FunctionDescription(const RulesDatabaseFunction& f) {
    std::vector<std::string> items;
    items.push_back(Format("Rules: %zu", f.Rules.size()));
    items.push_back(Format("FP: %zu", f.FP.size()));
    if (f.Danger) items.push_back("(danger)");
    if (f.WriteLog) items.push_back("log");
    // Adds an item just for types that have expressions, so a function without argument patterns
    // shows no args_re at all.
    auto simple = [&](const char* label, IndexType type, const RulesDatabaseHS* hs) {
        const ExpressionCount c = CountExpressions(f, type);
        if (c.expressions > 0)
            items.push_back(Format("%s: %zu [%s]", label, c.expressions, HsName(hs).c_str()));
    };
    simple("detect_re", IndexType::Detect, f.DetectReHS);
    simple("args_re", IndexType::Args, f.ArgsReHS);
    const ExpressionCount script = CountExpressions(f, IndexType::Script);
    if (script.expressions > 0) {
        // The s and m figures count conditions while the first counts expressions, so they need
        // not add up to it.
        items.push_back(Format("script_re: %zu (s: %zu, m: %zu) [%s]", script.expressions, script.single,
                               script.multi, HsName(f.ScriptNameReHS).c_str()));
    }
    simple("file_op_name_re", IndexType::FileOpName, f.FileOpNameReHS);
    simple("file_op_content_re", IndexType::FileOpContent, f.FileOpContentReHS);
    auto has = [&](int bit) {
        const auto found = f.Indexes.find(bit);
        return found != f.Indexes.end() && found->second->Type == IndexType::Fixed;
    };
    // Three bits share one label, so the listing does not tell which of them is present.
    if (has(RULES_V2_BIT_EXCLUDE_LIST_ARGS) || has(RULES_V2_BIT_EXCLUDE_LIST_ARGS_NEGATIVE) ||
        has(RULES_V2_BIT_EXCLUDE_LIST_SCRIPT_NEGATIVE)) {
        items.push_back("excl_re");
    }
    if (has(RULES_V2_BIT_BLACK_LIST)) items.push_back("bl_re");
    if (has(RULES_V2_BIT_MAIL)) items.push_back("mail");
    if (has(RULES_V2_BIT_BLOCK)) items.push_back("block");
    if (has(RULES_V2_BIT_BLOCK_EXCLUDE)) items.push_back("block_excl");
    items.push_back(Format("extra: %llu", static_cast<unsigned long long>(f.Extra)));
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string FunctionListing(const RulesDatabase& db) {
    auto line = [&](uint8_t letter, const RulesDatabaseFunction& f) {
        std::string text = CharText(letter);
        text += "\t" + PadCharacters(f.Name, 25) + "\t" + FunctionDescription(f) + "\n";
        return text;
    };
    std::vector<std::string> blocks;
    for (const auto& [letter, functions] : db.Letters) {
        std::string block;
        for (size_t k = 0; k < functions.size(); ++k) {
            // The letter stands on the first line of its block and the rest get a space. Sorting
            // whole blocks instead of lines is what keeps those under their letter.
            block += line(k == 0 ? static_cast<uint8_t>(letter[0]) : ' ', *functions[k]);
        }
        blocks.push_back(std::move(block));
    }
    blocks.push_back(line('\0', *db.RInit));
    SortBytes(blocks);
    std::string out;
    for (const auto& block : blocks) out += block;
    return out;
}

std::string BuildSummary(const RulesDatabase& db, std::chrono::nanoseconds elapsed) {
    // The HS figure here is the map size plus 2, while DatabaseSummary prints the bare map size.
    return Format(
               "---\nDB Functions = %zu, Letters = %zu, Rules = %zu, FP = %zu, Indexes = %d, "
               "HS = %zu, Time = %s, List:\n",
               db.Functions.size(), db.Letters.size(), db.Rules.size(), db.FalsePositive.size(),
               db.BitIndexExtra, db.hsMap.size() + 2, FormatDuration(elapsed).c_str()) +
           FunctionListing(db) + "---\n";
}

std::string DatabaseSummary(const RulesDatabase& db) {
    std::vector<std::string> lines;
    uint64_t total = 0;
    for (const auto& [sign, hs] : db.hsMap) {
        // A null entry marks a set that failed to compile. It gets no line but is still in the HS
        // count: images of 100 and 250 bytes plus one failure give HS = 3, Total Size = 350 and
        // two lines.
        if (!hs) continue;
        lines.push_back(Format("%s\t%s\tsize: %zu", HsName(hs.get()).c_str(), sign.c_str(), hs->DB.size()));
        total += hs->DB.size();
    }
    // The map is ordered by signature; as the lines start with zero-padded ids, sorting them puts
    // ids up to 9999 in numeric order.
    SortBytes(lines);
    std::string list;
    for (const auto& l : lines) list += (list.empty() ? "" : "\n") + l;
    return Format("HS = %zu, Total Size = %llu, List:\n", db.hsMap.size(),
                  static_cast<unsigned long long>(total)) +
           list + "\n---\n";
}

}  // namespace sigforge
