// The decoded `rules.yaml`: the typed records of the rule sources and the decoder that
// fills them from the first YAML document of the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sigforge/error.h"

namespace sigforge {

// One pair of a `preffix` or `groups` item.
struct KV {
    std::string Key;
    std::string Value;
};

struct YamlRulesFileRule {
    int64_t Id = 0;
    std::string Description;
    std::string Detection;
    std::string CheckRight;
    std::string CheckWrong;
    int64_t Level = 0;
    int64_t GroupId = 0;
    std::string CheckBuf;
    std::string FileOpName;
    std::string FileOpContent;
    std::string CheckFp;
    std::string CheckFpList;
    std::string CheckExt;
    std::string ScriptExt;
    std::string DangerFiles;
    std::string Target;
    std::string Action;
    std::string Funcname;
    std::string CheckBlock;
    std::string CheckBlockExcl;
    std::string CheckMail;
};

struct YamlRulesFileFalsePositiveRule {
    int64_t FpId = 0;
    std::string Filename;
    std::string Detection;
    std::string CheckRight;
    std::string CheckWrong;
};

struct YamlRulesFileRulesGroup {
    int64_t GroupId = 0;
    std::string GroupName;
    int64_t AppNameId = 0;
    bool Enabled = false;
};

struct YamlRulesFile {
    std::string Signs;
    std::vector<std::string> Danger;
    std::vector<std::string> Writeloggers;
    std::vector<std::string> DbFuncs;
    std::vector<KV> Preffix;
    std::vector<KV> Groups;
    std::vector<YamlRulesFileFalsePositiveRule> FpRules;
    std::vector<YamlRulesFileRulesGroup> RulesGroup;
    std::vector<YamlRulesFileRule> Rules;
};

// Decodes YAML text. Unknown keys are passed over, only the first document counts, an
// empty document gives the defaults and a null value the zero value. A value of the
// wrong shape is an error.
MaybeError YamlRulesFileDecode(const std::string& text, YamlRulesFile& out);

// Reads the file at `path` and decodes it; the read or decode error comes back as is.
MaybeError YamlRulesFileParse(const std::string& path, YamlRulesFile& out);

}  // namespace sigforge
