// INI text read with exactly the module's rules for module.ini (key before the
// first "=", both sides trimmed, no comment syntax, no continuation lines,
// quotes part of the value, long lines cut where the module cuts them) and
// written so the module reads every key back unchanged. Lines that are not
// keys (blank lines, comments, section headers) are kept as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/common/error.h"

namespace iniblend {

using vexa::maint::Error;
using vexa::maint::Result;

// The module reads a line in pieces of at most this many bytes, line end included.
inline constexpr size_t kModuleLineBytes = 29999;
// It looks for the "=" only within this many characters of a piece.
inline constexpr size_t kModuleKeySearchBytes = 29998;

class IniFile {
  public:
    // Refuses text with a zero byte: the module would stop reading the line there.
    static Result<IniFile> parse(std::string_view text);

    // Keys of the default section (before any section header), in file order, each once.
    std::vector<std::string> keys() const;
    // The value the module reads for a key of the default section (its last line).
    std::optional<std::string> get(const std::string& key) const;
    bool has(const std::string& key) const { return get(key).has_value(); }
    // Changes the key's last line in place, or adds the key at the end of the default section.
    void set(const std::string& key, const std::string& value);
    // Removes every line of the key from the default section.
    void remove(const std::string& key);

    // The whole file: key lines as "key=value" (or aligned "key = value" with
    // `pretty`), other lines unchanged, each ending with one line feed. Fails when
    // a key or value could not be read back unchanged by the module.
    Result<std::string> serialize(bool pretty) const;

  private:
    enum class Kind { text, key, section };
    struct Line {
        Kind kind;
        std::string text;  // the line as read, without its line end (text and section lines)
        std::string key;
        std::string value;
    };
    size_t defaultSectionEnd() const;

    std::vector<Line> lines_;
};

}  // namespace iniblend
