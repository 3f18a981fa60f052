/*
 * Turns the text of a rules file into typed records. yaml-cpp builds the node tree; the top-level
 * mapping is then walked key by key, a known key handing its value to the decoder for the expected
 * shape, and list decoders call a further decoder for each item. The first value of a wrong shape
 * throws, which leaves all nested decoders at once. The entry point catches that as well as the
 * parser's own exceptions, so both come back as a returned error with the output reset to its
 * defaults.
 */
#include "sigforge/yaml_rules_file.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>

#include "sigforge/source_files.h"
#include "sigforge/text_format.h"

namespace sigforge {
namespace {

// Raised inside the decoder at the first value of the wrong shape.
struct DecodeFailure {
    std::string message;
};

// yaml-cpp tags a quoted scalar "!" and a plain one differently, so this tells a quoted "5" from a
// bare 5. An explicit !!str tag counts as text too.
bool IsQuotedOrString(const YAML::Node& node) {
    return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

// Only these exact spellings count, so "yEs" is no boolean; value is left untouched when the word
// is unknown.
bool IsBoolWord(const std::string& s, bool& value) {
    static const std::map<std::string, bool> words = {
        {"y", true},      {"Y", true},    {"yes", true},  {"Yes", true}, {"YES", true},    {"true", true},
        {"True", true},   {"TRUE", true}, {"on", true},   {"On", true},  {"ON", true},     {"n", false},
        {"N", false},     {"no", false},  {"No", false},  {"NO", false}, {"false", false}, {"False", false},
        {"FALSE", false}, {"off", false}, {"Off", false}, {"OFF", false}};
    const auto it = words.find(s);
    if (it == words.end()) return false;
    value = it->second;
    return true;
}

// The integer spellings of YAML: an optional sign, then decimal, 0x hex, 0o or leading-0
// octal, or 0b binary digits, with "_" allowed between digits.
bool ParseYamlInt(const std::string& raw, int64_t& value) {
    std::string s;
    // Underscores are dropped here, but raw is still needed for the check below, which refuses one
    // at either end: "1_000" reads as 1000, while "_1" and "1_" fail.
    for (char c : raw) {
        if (c != '_') s += c;
    }
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size() || raw.empty() || raw.front() == '_' || raw.back() == '_') return false;
    unsigned base = 10;
    // The prefix tests ask for at least one character after the two of the prefix. A bare "0x"
    // thus falls through to the leading-zero case, where "x" is no digit and fails.
    if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
        base = 8;
        i += 2;
    } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
        base = 2;
        i += 2;
    } else if (s.size() - i > 1 && s[i] == '0') {
        // A leading zero alone selects octal, so "010" is 8 and "08" fails on its digit 8; a
        // single "0" is too short for this case and stays decimal.
        base = 8;
        i += 1;
    }
    unsigned long long magnitude = 0;
    // The negative side reaches one further: -9223372036854775808 fits in int64_t,
    // +9223372036854775808 does not.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (digit >= base) return false;
        // Tested before multiplying, so the product cannot wrap. With base 10 and the positive
        // limit, a magnitude of 922337203685477580 accepts a 7, since the quotient is the same
        // number, but not an 8, where the quotient is one lower.
        if (magnitude > (limit - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    // Negated as an unsigned number, because the lowest int64_t has a magnitude that no positive
    // int64_t can hold.
    value = negative ? static_cast<int64_t>(0ULL - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Names the found shape for error messages only. A plain scalar is tried as an integer, then as a
// boolean word, and is otherwise called text; quoted scalars skip both tests.
std::string ShapeTag(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map:
            return "!!map";
        case YAML::NodeType::Sequence:
            return "!!seq";
        case YAML::NodeType::Null:
            return "!!null";
        default:
            break;
    }
    if (IsQuotedOrString(node)) return "!!str";
    int64_t i;
    bool b;
    if (ParseYamlInt(node.Scalar(), i)) return "!!int";
    if (IsBoolWord(node.Scalar(), b)) return "!!bool";
    return "!!str";
}

[[noreturn]] void Fail(const YAML::Node& node, const std::string& into) {
    std::string what = ShapeTag(node);
    if (node.IsScalar()) {
        std::string value = node.Scalar();
        if (value.size() > 40) value = value.substr(0, 37) + "...";
        what += " `" + value + "`";
    }
    // yaml-cpp counts lines from zero, hence the + 1.
    throw DecodeFailure{Format("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s",
                               node.Mark().line + 1, what.c_str(), into.c_str())};
}

// Takes a scalar as it is written, so a bare 42 or yes becomes the text "42" or "yes"; mappings
// and sequences fail.
std::string DecodeText(const YAML::Node& node) {
    if (node.IsNull()) return {};
    if (!node.IsScalar()) Fail(node, "string");
    return node.Scalar();
}

int64_t DecodeInt(const YAML::Node& node) {
    if (node.IsNull()) return 0;
    int64_t value = 0;
    // The order matters: the scalar's text is read only once the node is known to be a scalar. A
    // quoted "5" is refused although its characters form a number.
    if (!node.IsScalar() || IsQuotedOrString(node) || !ParseYamlInt(node.Scalar(), value)) {
        Fail(node, "int");
    }
    return value;
}

bool DecodeBool(const YAML::Node& node) {
    if (node.IsNull()) return false;
    bool value = false;
    if (!node.IsScalar() || IsQuotedOrString(node) || !IsBoolWord(node.Scalar(), value)) {
        Fail(node, "bool");
    }
    return value;
}

std::vector<std::string> DecodeTextList(const YAML::Node& node) {
    std::vector<std::string> out;
    if (node.IsNull()) return out;
    if (!node.IsSequence()) Fail(node, "[]string");
    // A null item adds an empty string, so the result has as many entries as the sequence.
    for (const auto& item : node) out.push_back(DecodeText(item));
    return out;
}

// One pair of a one-pair mapping; the first pair in document order is taken.
KV DecodeKV(const YAML::Node& node) {
    KV kv;
    if (node.IsNull()) return kv;
    if (!node.IsMap()) Fail(node, "map[string]string");
    bool first = true;
    for (const auto& pair : node) {
        // Every pair is decoded though only the first is kept, so a list or mapping in a later
        // pair still fails the decoding.
        std::string key = DecodeText(pair.first);
        std::string value = DecodeText(pair.second);
        if (first) {
            kv.Key = std::move(key);
            kv.Value = std::move(value);
            first = false;
        }
    }
    return kv;
}

std::vector<KV> DecodeKVList(const YAML::Node& node) {
    std::vector<KV> out;
    if (node.IsNull()) return out;
    if (!node.IsSequence()) Fail(node, "[]main.KV");
    for (const auto& item : node) out.push_back(DecodeKV(item));
    return out;
}

// Calls `field` for every pair of a mapping whose key is a known name; other keys are
// passed over.
void ForEachKey(const YAML::Node& node, const std::string& type,
                const std::function<void(const std::string&, const YAML::Node&)>& field) {
    if (node.IsNull()) return;
    if (!node.IsMap()) Fail(node, type);
    for (const auto& pair : node) {
        if (!pair.first.IsScalar()) continue;
        field(pair.first.Scalar(), pair.second);
    }
}

YamlRulesFileRule DecodeRule(const YAML::Node& node) {
    YamlRulesFileRule r;
    // Ties each key to the record member it fills, so a further text member needs only an entry
    // here. A key found in neither table is ignored without looking at its value. The tables are
    // built once, at the first call.
    static const std::map<std::string, std::string YamlRulesFileRule::*> texts = {
        {"description", &YamlRulesFileRule::Description},
        {"detection", &YamlRulesFileRule::Detection},
        {"check_right", &YamlRulesFileRule::CheckRight},
        {"check_wrong", &YamlRulesFileRule::CheckWrong},
        {"check_buf", &YamlRulesFileRule::CheckBuf},
        {"file_op_name", &YamlRulesFileRule::FileOpName},
        {"file_op_content", &YamlRulesFileRule::FileOpContent},
        {"check_fp", &YamlRulesFileRule::CheckFp},
        {"check_fp_list", &YamlRulesFileRule::CheckFpList},
        {"check_ext", &YamlRulesFileRule::CheckExt},
        {"script_ext", &YamlRulesFileRule::ScriptExt},
        {"danger_files", &YamlRulesFileRule::DangerFiles},
        {"target", &YamlRulesFileRule::Target},
        {"action", &YamlRulesFileRule::Action},
        {"funcname", &YamlRulesFileRule::Funcname},
        {"check_block", &YamlRulesFileRule::CheckBlock},
        {"check_block_excl", &YamlRulesFileRule::CheckBlockExcl},
        {"check_mail", &YamlRulesFileRule::CheckMail}};
    static const std::map<std::string, int64_t YamlRulesFileRule::*> ints = {
        {"id", &YamlRulesFileRule::Id},
        {"level", &YamlRulesFileRule::Level},
        {"group_id", &YamlRulesFileRule::GroupId}};
    ForEachKey(node, "main.YamlRulesFileRule", [&](const std::string& key, const YAML::Node& v) {
        if (auto t = texts.find(key); t != texts.end())
            r.*(t->second) = DecodeText(v);
        else if (auto i = ints.find(key); i != ints.end())
            r.*(i->second) = DecodeInt(v);
    });
    return r;
}

YamlRulesFileFalsePositiveRule DecodeFalsePositive(const YAML::Node& node) {
    YamlRulesFileFalsePositiveRule r;
    ForEachKey(node, "main.YamlRulesFileFalsePositiveRule", [&](const std::string& key, const YAML::Node& v) {
        if (key == "fp_id")
            r.FpId = DecodeInt(v);
        else if (key == "filename")
            r.Filename = DecodeText(v);
        else if (key == "detection")
            r.Detection = DecodeText(v);
        else if (key == "check_right")
            r.CheckRight = DecodeText(v);
        else if (key == "check_wrong")
            r.CheckWrong = DecodeText(v);
    });
    return r;
}

// A group without an "enabled" key, or with a null one, stays disabled.
YamlRulesFileRulesGroup DecodeGroup(const YAML::Node& node) {
    YamlRulesFileRulesGroup g;
    ForEachKey(node, "main.YamlRulesFileRulesGroup", [&](const std::string& key, const YAML::Node& v) {
        if (key == "group_id")
            g.GroupId = DecodeInt(v);
        else if (key == "group_name")
            g.GroupName = DecodeText(v);
        else if (key == "app_name_id")
            g.AppNameId = DecodeInt(v);
        else if (key == "enabled")
            g.Enabled = DecodeBool(v);
    });
    return g;
}

// A list of single-key wrappers such as "- rule: {...}".
template <typename T>
std::vector<T> DecodeWrappedList(const YAML::Node& node, const std::string& inner_key,
                                 const std::string& type, T (*decode)(const YAML::Node&)) {
    std::vector<T> out;
    if (node.IsNull()) return out;
    if (!node.IsSequence()) Fail(node, "[]" + type);
    for (const auto& item : node) {
        // Each item starts from a fresh value: one without the inner key, or a null item, still
        // adds a record holding the defaults.
        T value{};
        ForEachKey(item, type, [&](const std::string& key, const YAML::Node& v) {
            if (key == inner_key) value = decode(v);
        });
        out.push_back(std::move(value));
    }
    return out;
}

}  // namespace

MaybeError YamlRulesFileDecode(const std::string& text, YamlRulesFile& out) {
    // Decoding writes only the members whose keys occur, so the values of an earlier decode must
    // be cleared first.
    out = YamlRulesFile{};
    try {
        // Load reads the first document of the text and gives a null node for an empty one, which
        // ForEachKey accepts.
        const YAML::Node root = YAML::Load(text);
        ForEachKey(root, "main.YamlRulesFile", [&](const std::string& key, const YAML::Node& v) {
            if (key == "signs")
                out.Signs = DecodeText(v);
            else if (key == "danger")
                out.Danger = DecodeTextList(v);
            else if (key == "writeloggers")
                out.Writeloggers = DecodeTextList(v);
            else if (key == "db_funcs")
                out.DbFuncs = DecodeTextList(v);
            else if (key == "preffix")
                out.Preffix = DecodeKVList(v);
            else if (key == "groups")
                out.Groups = DecodeKVList(v);
            else if (key == "fp_rules")
                out.FpRules = DecodeWrappedList(v, "fp_rule", "main.YamlRulesFileFalsePositiveRule",
                                                &DecodeFalsePositive);
            else if (key == "rules_group")
                out.RulesGroup = DecodeWrappedList(v, "group", "main.YamlRulesFileRulesGroup", &DecodeGroup);
            else if (key == "rules")
                out.Rules = DecodeWrappedList(v, "rule", "main.YamlRulesFileRule", &DecodeRule);
        });
    } catch (const DecodeFailure& failure) {
        // Keys decoded before the failure have already been stored; the reset keeps a partial
        // result from reaching the caller.
        out = YamlRulesFile{};
        return Error{failure.message, std::nullopt};
    } catch (const YAML::Exception& e) {
        out = YamlRulesFile{};
        return Error{Format("yaml: line %d: %s", e.mark.line + 1, e.msg.c_str()), std::nullopt};
    }
    return std::nullopt;
}

MaybeError YamlRulesFileParse(const std::string& path, YamlRulesFile& out) {
    std::string content;
    // A failed read returns before out is touched; only the decoder resets it.
    if (auto error = ReadWholeFile(path, content)) return error;
    return YamlRulesFileDecode(content, out);
}

}  // namespace sigforge
