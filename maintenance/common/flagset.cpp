/*
 * Parses command-line arguments into variables owned by the caller and prints the usage listing.
 * Each add function stores the default in the target, wraps the target in a FlagValue for its kind
 * and hands it to addValue(), which files it by name. parse() then looks up each name and passes
 * the text to that value's set(), which writes straight through the pointer, so targets must
 * outlive the set's use. Errors leave through fail(), which records the message and prints it with
 * the usage.
 */
#include "maintenance/common/flagset.h"

#include <optional>
#include <sstream>

#include "maintenance/common/text.h"

namespace vexa::maint {

namespace {

// Sets *overflow when the digits are well formed but the value does not fit.
std::optional<uint64_t> parseUnsignedNumber(std::string_view t, bool* overflow);

// Value texts that fail to parse all read "parse error", whatever the kind.
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// The value classes hold a bare pointer to the caller's variable and own nothing. set() writes the
// target only after the text has parsed, so a rejected text leaves the old value in place.
class StringValue : public FlagValue {
  public:
    explicit StringValue(std::string* t) : target_(t) {}
    Error set(const std::string& text) override {
        *target_ = text;
        return {};
    }
    std::string toString() const override { return *target_; }
    std::string typeName() const override { return "string"; }
    bool quotesDefault() const override { return true; }

  private:
    std::string* target_;
};

class BoolValue : public FlagValue {
  public:
    explicit BoolValue(bool* t) : target_(t) {}
    Error set(const std::string& text) override {
        auto v = parseBool(text);
        if (!v) return Error::make(kParseError);
        *target_ = *v;
        return {};
    }
    std::string toString() const override { return *target_ ? "true" : "false"; }
    bool isBool() const override { return true; }
    std::string typeName() const override { return ""; }
    std::string zeroText() const override { return "false"; }

  private:
    bool* target_;
};

class UintValue : public FlagValue {
  public:
    explicit UintValue(uint64_t* t) : target_(t) {}
    Error set(const std::string& text) override {
        bool overflow = false;
        auto v = parseUnsignedNumber(text, &overflow);
        // Well-formed digits that only overflow are out of range rather than malformed.
        if (!v) return Error::make(overflow ? kRangeError : kParseError);
        *target_ = *v;
        return {};
    }
    std::string toString() const override { return std::to_string(*target_); }
    std::string typeName() const override { return "uint"; }
    std::string zeroText() const override { return "0"; }

  private:
    uint64_t* target_;
};

class DurationValue : public FlagValue {
  public:
    explicit DurationValue(Duration* t) : target_(t) {}
    Error set(const std::string& text) override {
        auto v = parseDuration(text);
        if (!v) return Error::make(kParseError);
        *target_ = *v;
        return {};
    }
    std::string toString() const override { return formatDuration(*target_); }
    std::string typeName() const override { return "duration"; }
    std::string zeroText() const override { return "0s"; }

  private:
    Duration* target_;
};

}  // namespace

// Only these exact spellings count: "tRUE" or "yes" gives no value, which BoolValue reports as a
// parse error.
std::optional<bool> parseBool(std::string_view t) {
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
    if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
    return std::nullopt;
}

std::optional<uint64_t> parseUnsigned(std::string_view t) {
    return parseUnsignedNumber(t, nullptr);
}

namespace {

// For example, "0x1F" gives 31, "0b101" gives 5 and "010" gives 8, while "08" is refused because 8
// is no octal digit. A lone "0" skips the prefix test and reads as decimal; a bare "0x" has no
// digits left and is refused. Signs, spaces and underscores are refused too.
std::optional<uint64_t> parseUnsignedNumber(std::string_view t, bool* overflow) {
    // Base from the prefix: 0x hex, 0o or a leading 0 octal, 0b binary, else decimal.
    unsigned base = 10;
    if (t.size() > 1 && t[0] == '0') {
        // Setting bit 0x20 turns an ASCII capital into its small letter, so "0X" and "0x" are the
        // same prefix.
        char p = static_cast<char>(t[1] | 0x20);
        if (p == 'x')
            base = 16, t.remove_prefix(2);
        else if (p == 'o')
            base = 8, t.remove_prefix(2);
        else if (p == 'b')
            base = 2, t.remove_prefix(2);
        else
            base = 8, t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
            d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        else
            return std::nullopt;
        // Letters count from 10 up to 35 whatever the base, so this test is what refuses "g" in
        // hexadecimal or "a" in decimal.
        if (d >= base) return std::nullopt;
        // Overflow is decided where it happens; digits after it are not looked at.
        if (v > (UINT64_MAX - d) / base) {
            if (overflow) *overflow = true;
            return std::nullopt;
        }
        // The check above guarantees that this cannot wrap. In decimal, with v at
        // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX, while a 6 has already
        // been turned away.
        v = v * base + d;
    }
    return v;
}

}  // namespace

void FlagSet::addString(const std::string& name, std::string* target, std::string def, std::string usage) {
    *target = std::move(def);
    addValue(name, std::make_unique<StringValue>(target), std::move(usage));
}

void FlagSet::addBool(const std::string& name, bool* target, bool def, std::string usage) {
    *target = def;
    addValue(name, std::make_unique<BoolValue>(target), std::move(usage));
}

void FlagSet::addUint(const std::string& name, uint64_t* target, uint64_t def, std::string usage) {
    *target = def;
    addValue(name, std::make_unique<UintValue>(target), std::move(usage));
}

void FlagSet::addDuration(const std::string& name, Duration* target, Duration def, std::string usage) {
    *target = def;
    addValue(name, std::make_unique<DurationValue>(target), std::move(usage));
}

void FlagSet::addValue(const std::string& name, std::unique_ptr<FlagValue> value, std::string usage) {
    // The default's text is taken now, before parse() can change the target, so the usage listing
    // shows the original default even after flags were read. It must also come before `value` is
    // moved from. Adding a name a second time replaces the earlier flag.
    std::string def = value->toString();
    flags_[name] = Flag{std::move(usage), std::move(value), std::move(def)};
}

ParseOutcome FlagSet::fail(std::string message, std::ostream& out) {
    error_ = std::move(message);
    out << error_ << "\n";
    printUsage(out);
    return ParseOutcome::error;
}

// Flags take effect as they are met, so those before a bad one or before a help request keep their
// new values. When a built-in flag is repeated, the last text wins. remaining() is updated only on
// success.
ParseOutcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& out) {
    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // The first argument that is not a flag ends the flags, and a lone "-" counts as such an
        // argument. It stays in the remaining arguments, unlike "--", which is skipped below.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        // This refuses "---x" and "-=x". It also ensures that the name has a first character, so
        // the search for "=" can start at index 1.
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg, out);
        ++i;
        bool hasValue = false;
        std::string value;
        // Only the first "=" separates name and value: "-name=a=b" gives the value "a=b". "-name="
        // gives an empty value that still counts as present, so the next argument is not taken.
        if (size_t eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            if (name == "help" || name == "h") {
                printUsage(out);
                return ParseOutcome::help;
            }
            return fail("flag provided but not defined: -" + name, out);
        }
        FlagValue& fv = *it->second.value;
        // A boolean never takes the next argument: in "-name false", the flag becomes true and
        // "false" ends the flags as the first remaining argument. Turning it off needs
        // "-name=false".
        if (fv.isBool()) {
            if (hasValue) {
                if (Error e = fv.set(value))
                    return fail(
                        "invalid boolean value " + quote(value) + " for -" + name + ": " + e.message(), out);
            } else {
                fv.set("true");
            }
            continue;
        }
        // The next argument is taken as it stands, even when it begins with "-", so "-name -5"
        // passes "-5" to set().
        if (!hasValue && i < args.size()) {
            value = args[i++];
            hasValue = true;
        }
        if (!hasValue) return fail("flag needs an argument: -" + name, out);
        if (Error e = fv.set(value))
            return fail("invalid value " + quote(value) + " for flag -" + name + ": " + e.message(), out);
    }
    remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return ParseOutcome::ok;
}

void FlagSet::printUsage(std::ostream& out) const {
    out << "Usage of " << name_ << ":\n";
    for (const auto& [name, flag] : flags_) {
        std::string line = "  -" + name;
        std::string type = flag.value->typeName();
        // Without a type word, a one-letter flag such as "  -v" is 4 characters long and passes
        // the length test below; "  -n uint" has 9 and puts its usage on the next line.
        if (!type.empty()) line += " " + type;
        // One-letter names keep their usage on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        std::string usage = flag.usage;
        // Further usage lines get the same indent as the first. The inserted text is 6 characters
        // long, and stepping past it keeps the loop from finding its own newline again without
        // end.
        for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6)
            usage.replace(p, 1, "\n    \t");
        line += usage;
        // A uint default of 5 is listed as "(default 5)", while 0 equals the zero text and is left
        // out.
        if (flag.defText != flag.value->zeroText()) {
            line += " (default " + (flag.value->quotesDefault() ? quote(flag.defText) : flag.defText) + ")";
        }
        out << line << "\n";
    }
}

}  // namespace vexa::maint
