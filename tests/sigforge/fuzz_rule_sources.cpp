// Feeds arbitrary bytes to the readers of rule sources: the YAML decoder, the value
// syntaxes, the regular-expression parser and the detection-letter walk. None may crash
// or hang; a detection always gives letters or none, never a letter list with duplicates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sigforge/detection_letters.h"
#include "sigforge/regex_syntax.h"
#include "sigforge/value_syntax.h"
#include "sigforge/yaml_rules_file.h"

using namespace sigforge;

namespace {

void CheckDetection(const std::string& text) {
    const std::string detection = NormalizeDetection(text);
    const DetectionLetters letters = FindDetectionLetters(detection, {'a', 'b', 'z'});
    for (size_t i = 0; i < letters.plain.size(); ++i) {
        for (size_t j = i + 1; j < letters.plain.size(); ++j) {
            if (letters.plain[i] == letters.plain[j]) __builtin_trap();
        }
    }
    (void)DetectionExpression(detection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)ParseRegex(text);
    (void)HasTopLevelAlternation(text);
    (void)NormalizeString(text);
    (void)NormalizeDomain(text);
    (void)NormalizeFileName(text);
    CheckDetection(text);
    YamlRulesFile file;
    if (!YamlRulesFileDecode(text, file)) {
        for (const auto& rule : file.Rules) CheckDetection(rule.Detection);
        for (const auto& fp : file.FpRules) CheckDetection(fp.Detection);
    }
    return 0;
}
