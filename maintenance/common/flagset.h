// Command-line flags with single-dash long names: "-name", "-name=value",
// "-name value" (not for booleans), "--name" alike, "--" ends the flags.
// Errors and the usage listing read the same in both tools.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "maintenance/common/duration.h"
#include "maintenance/common/error.h"

namespace vexa::maint {

// One kind of flag value; custom kinds (a list, for instance) implement it.
class FlagValue {
  public:
    virtual ~FlagValue() = default;
    virtual Error set(const std::string& text) = 0;
    virtual std::string toString() const = 0;
    virtual bool isBool() const { return false; }
    // The word after the name in the usage listing ("string", "duration", ...).
    virtual std::string typeName() const { return "value"; }
    // The text of the kind's zero value; a default equal to it is not listed.
    virtual std::string zeroText() const { return ""; }
    virtual bool quotesDefault() const { return false; }
};

enum class ParseOutcome { ok, help, error };

class FlagSet {
  public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    void addString(const std::string& name, std::string* target, std::string def, std::string usage);
    void addBool(const std::string& name, bool* target, bool def, std::string usage);
    void addUint(const std::string& name, uint64_t* target, uint64_t def, std::string usage);
    void addDuration(const std::string& name, Duration* target, Duration def, std::string usage);
    // The value already holds its default.
    void addValue(const std::string& name, std::unique_ptr<FlagValue> value, std::string usage);

    // Reads the flags of `args` (without the program name). On an error, writes the
    // message and the usage to `out`; on -h/-help (when not defined), the usage alone.
    ParseOutcome parse(const std::vector<std::string>& args, std::ostream& out);
    const std::string& errorMessage() const { return error_; }
    const std::vector<std::string>& remaining() const { return remaining_; }
    void printUsage(std::ostream& out) const;

  private:
    struct Flag {
        std::string usage;
        std::unique_ptr<FlagValue> value;
        std::string defText;
    };
    ParseOutcome fail(std::string message, std::ostream& out);

    std::string name_;
    std::map<std::string, Flag> flags_;  // ordered: the listing is sorted by name
    std::string error_;
    std::vector<std::string> remaining_;
};

// Integer and boolean texts as the flags accept them.
std::optional<uint64_t> parseUnsigned(std::string_view text);
std::optional<bool> parseBool(std::string_view text);

}  // namespace vexa::maint
