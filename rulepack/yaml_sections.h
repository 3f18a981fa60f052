#pragma once
// Section readers of rules.yaml (one scanner pass per section). Readers that also serve the
// verification take a mode: kYamlBuild fills the storage, kYamlCheck compares it with the
// sources, allocates nothing in it and returns 1 at the first mismatch (else 0). A source
// that cannot be read returns kYamlReadFailed with its numbered line in err.
#include <cstdint>

#include "rulepack/rulepack_fail.h"

struct StrMap;

enum YamlReadMode { kYamlBuild = 0, kYamlCheck = 1 };
enum { kYamlReadFailed = -1 };

// One fp_rule as read, kept for the rules' check_fp_list. The process-wide list is in file
// order and only grows: a later load appends behind, and check_fp_list uses the first entry
// of an id, so repeated loads of the same sources give the same content.
struct FpEntry {
    char* filename;
    int32_t fp_id;
    char* detection;
    FpEntry* next;
};
const FpEntry* fp_entry_first();
const FpEntry* fp_entry_find(int32_t fp_id);

int read_yaml_preffix(const char* path, StrMap* function_map, void* region, YamlReadMode mode,
                      RulepackError* err);
int read_yaml_danger(const char* path, StrMap* function_map, YamlReadMode mode, RulepackError* err);
int read_yaml_groups(const char* path, StrMap* groups_map, void* region, YamlReadMode mode, RulepackError* err);
int read_yaml_writeloggers(const char* path, StrMap* writelogger_map, void* region, YamlReadMode mode,
                           RulepackError* err);
int read_yaml_signs(const char* path, int64_t* signs, YamlReadMode mode, RulepackError* err);
// The StorageGroup list in file order, allocated in the region; *first gets its first
// record or null. False with err filled when the file cannot be read.
bool read_yaml_rules_group(const char* path, void* region, void** first, RulepackError* err);
// The global StorageFpSet (a 40-byte record) and the FpEntry list; check mode is the
// verification's comparison, whose mismatch is an error with its own line (kYamlReadFailed).
int read_yaml_fp_rules(const char* path, void* fp_set_record, void* region, YamlReadMode mode,
                       RulepackError* err);

// A whole pass over the file that only proves it can be opened and scanned (verification).
bool yaml_scan_whole_file(const char* path, const char* init_failure, const char* open_failure,
                          RulepackError* err);

// Whole-text numbers of the sources; a bad text fills err with its numbered line.
bool parse_long(const char* text, int64_t* out, RulepackError* err);
bool parse_ulong(const char* text, uint32_t* out, RulepackError* err);
// Leading-digit decimal conversion (sign kept, white space skipped), as a 32-bit value.
int32_t leading_int(const char* text);
