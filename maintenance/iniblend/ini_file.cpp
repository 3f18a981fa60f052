#include "maintenance/iniblend/ini_file.h"

#include <algorithm>

#include "maintenance/common/text.h"

namespace iniblend {

using vexa::maint::isSpace;
using vexa::maint::trimSpace;

Result<IniFile> IniFile::parse(std::string_view text) {
    IniFile file;
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
        size_t line = static_cast<size_t>(
                          std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n')) +
                      1;
        return {{}, Error::make("zero byte in line " + std::to_string(line))};
    }
    size_t pos = 0;
    while (pos < text.size()) {
        // One piece as the module's line reader takes it: through the line end, or
        // the most bytes it holds.
        std::string_view rest = text.substr(pos);
        size_t nl = rest.substr(0, kModuleLineBytes).find('\n');
        std::string_view piece;
        if (nl != std::string_view::npos) {
            piece = rest.substr(0, nl);
            pos += nl + 1;
        } else {
            piece = rest.substr(0, kModuleLineBytes);
            pos += piece.size();
            // A line end right after a full piece reads as an empty line: it belongs here.
            if (pos < text.size() && text[pos] == '\n') ++pos;
        }
        size_t eq = piece.substr(0, kModuleKeySearchBytes).find('=');
        if (eq != std::string_view::npos) {
            file.lines_.push_back({Kind::key,
                                   {},
                                   std::string(trimSpace(piece.substr(0, eq))),
                                   std::string(trimSpace(piece.substr(eq + 1)))});
            continue;
        }
        std::string_view body = piece;
        if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        std::string_view t = trimSpace(body);
        Kind kind = t.size() >= 2 && t.front() == '[' && t.back() == ']' ? Kind::section : Kind::text;
        file.lines_.push_back({kind, std::string(body), {}, {}});
    }
    return {std::move(file), {}};
}

size_t IniFile::defaultSectionEnd() const {
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].kind == Kind::section) return i;
    return lines_.size();
}

std::vector<std::string> IniFile::keys() const {
    std::vector<std::string> out;
    for (size_t i = 0, end = defaultSectionEnd(); i < end; ++i) {
        const Line& l = lines_[i];
        if (l.kind == Kind::key && std::find(out.begin(), out.end(), l.key) == out.end())
            out.push_back(l.key);
    }
    return out;
}

std::optional<std::string> IniFile::get(const std::string& key) const {
    std::optional<std::string> value;
    for (size_t i = 0, end = defaultSectionEnd(); i < end; ++i)
        if (lines_[i].kind == Kind::key && lines_[i].key == key) value = lines_[i].value;
    return value;
}

void IniFile::set(const std::string& key, const std::string& value) {
    size_t end = defaultSectionEnd();
    for (size_t i = end; i-- > 0;) {
        if (lines_[i].kind == Kind::key && lines_[i].key == key) {
            lines_[i].value = value;
            return;
        }
    }
    // After the last line of the default section that is not blank, so a blank
    // line before the next section header stays where it is.
    size_t at = end;
    while (at > 0 && lines_[at - 1].kind == Kind::text && trimSpace(lines_[at - 1].text).empty()) --at;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), Line{Kind::key, {}, key, value});
}

void IniFile::remove(const std::string& key) {
    size_t end = defaultSectionEnd();
    auto first = lines_.begin();
    auto last = lines_.begin() + static_cast<std::ptrdiff_t>(end);
    lines_.erase(
        std::remove_if(first, last, [&](const Line& l) { return l.kind == Kind::key && l.key == key; }),
        last);
}

namespace {

// A lone carriage return inside a value is fine: the module splits lines at line feeds only.
bool hasLineBreakOrZero(const std::string& s) {
    return s.find_first_of(std::string("\n\0", 2)) != std::string::npos;
}

bool trimmedAlready(const std::string& s) {
    return s.empty() || (!isSpace(s.front()) && !isSpace(s.back()));
}

}  // namespace

Result<std::string> IniFile::serialize(bool pretty) const {
    std::string out;
    size_t sectionStart = 0;
    size_t width = 0;
    auto widthFrom = [&](size_t start) {
        size_t w = 0;
        for (size_t i = start; i < lines_.size() && (i == start || lines_[i].kind != Kind::section); ++i)
            if (lines_[i].kind == Kind::key) w = std::max(w, lines_[i].key.size());
        return w;
    };
    width = widthFrom(0);
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        if (l.kind == Kind::section && i != sectionStart) {
            sectionStart = i;
            width = widthFrom(i);
        }
        if (l.kind != Kind::key) {
            out += l.text;
            out += '\n';
            continue;
        }
        if (hasLineBreakOrZero(l.key) || hasLineBreakOrZero(l.value) ||
            l.key.find('=') != std::string::npos || !trimmedAlready(l.key) || !trimmedAlready(l.value))
            return {{},
                    Error::make("value of key " + vexa::maint::quote(l.key) +
                                " cannot be written to module.ini")};
        std::string line = l.key;
        if (pretty) {
            line.append(width - l.key.size(), ' ');
            line += " = ";
        } else {
            line += "=";
        }
        size_t eqAt = line.size() - (pretty ? 2 : 1);
        line += l.value;
        if (line.size() > kModuleLineBytes || eqAt >= kModuleKeySearchBytes)
            return {{},
                    Error::make("line of key " + vexa::maint::quote(l.key) + " is too long for module.ini")};
        out += line;
        out += '\n';
    }
    return {std::move(out), {}};
}

}  // namespace iniblend
