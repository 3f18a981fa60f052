// iniblend's two modes: the three-way merge of new defaults into the
// administrator's file, and the list of keys that differ from the defaults.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "maintenance/common/flagset.h"
#include "maintenance/iniblend/ini_file.h"

namespace iniblend {

struct arguments {
    std::string oldPath;
    std::string curPath;
    std::string newPath;
    bool isRemoveKeys = false;
    bool isPrettyFormat = false;
    bool isUpdate = false;
    std::string sentryDSN;
};

struct keyDif {
    std::string key;
    std::string defaultValue;
    std::string currentValue;
    bool operator==(const keyDif&) const = default;
};

// The built-in error-reporting address (from the build configuration).
const char* defaultSentryDsn();

vexa::maint::ParseOutcome parseFlags(const std::string& programName, const std::vector<std::string>& args,
                                     arguments& a, std::ostream& errors);

Result<IniFile> loadIni(const std::string& path);
// Loads old, current and new (in this order) and merges; the first failure is returned.
Result<IniFile> runUpdate(const std::string& oldPath, const std::string& curPath, const std::string& newPath,
                          bool removeKeys);
void checkAndRemoveKeys(const IniFile& old, IniFile& cur, const IniFile& next);
void checkAndModifyKeys(const IniFile& old, IniFile& cur, const IniFile& next);
// Writes the file under a temporary name beside it and renames it into place,
// keeping the mode and owner of the file it replaces.
Error saveIni(const IniFile& file, const std::string& path, bool pretty);

// Keys of the current file whose default is missing or different, then default
// keys the current file lacks; empty when either file cannot be loaded.
std::vector<keyDif> runCheckAndReport(const std::string& oldPath, const std::string& curPath);
// The report text: the entries joined by "|".
std::string describeDifferences(const std::vector<keyDif>& difs);

}  // namespace iniblend
