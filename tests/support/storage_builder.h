#pragma once
// Builds older-format rule records in process memory for the matcher tests: the same
// field layout the storage builder writes, with absolute addresses and PCRE patterns
// compiled here.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace matcher_test {

struct ConditionDef {
    int32_t kind = 0;  // 1 prefix text, 2 regular expression
    std::string text;
};

struct FpListDef {
    std::string file;                      // script file name entry ("***" for any script)
    std::vector<std::string> expressions;  // "A..." entries exclude the empty trace only
};

struct StoredRuleDef {
    int64_t id = 0;
    std::string description = "rule";
    int32_t trace_test = 2;  // 0 regex, 1 prefix, 2 first letter
    std::string detection;   // regex (0) or prefix (1)
    char trace_letter = 0;
    bool detection_fails = false;  // regex stored with a failed compile status
    int32_t no_fp_check = 0;
    ConditionDef check_buf, file_op_name, file_op_content;
    std::string check_ext;
    int32_t script_ext_kind = 0;
    std::string script_ext;
    int32_t check_mail = 0;
    int32_t level = 5;
    int32_t group_id = 1;
    std::vector<std::string> funcnames;
    int32_t action = 4;
    int32_t check_block = 0;
    std::vector<std::string> danger_files;
    std::vector<FpListDef> fp_lists;
    int32_t target = 0;
};

struct StoredGroupDef {
    int32_t id;
    int32_t enabled;
    std::vector<int> rules;  // indexes into the rule list
};

// Owns every record it builds; addresses stay valid for its lifetime.
class StorageBuilder {
  public:
    // Records go on the heap, or into an initialised storage region when one is given.
    explicit StorageBuilder(void* region = nullptr);
    ~StorageBuilder();
    // Rule records linked in list order; returns the first.
    void* rules(const std::vector<StoredRuleDef>& defs);
    void* rule_at(int i) const { return rules_.at(static_cast<size_t>(i)); }
    // Root with the groups over the rules built last, a global exception set and an
    // exclusion set of file names.
    void* root(const std::vector<StoredGroupDef>& groups, const std::vector<FpListDef>& global_fps,
               const std::vector<std::string>& exclusions);

  private:
    uint8_t* alloc(size_t size);
    const char* text(const std::string& s);
    void pattern(const std::string& expression, void* record, size_t code_at, size_t code_size_at,
                 size_t study_at, size_t study_size_at);
    void fill_fp_set(void* at, const std::vector<FpListDef>& lists);
    void fill_suffix_set(void* at, const std::vector<std::string>& entries);
    void fill_condition(void* at, const ConditionDef& def);
    void* region_;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    std::vector<void*> rules_;
    std::vector<void*> suffix_sets_;
    std::vector<void*> heap_maps_;
};

// A per-script rule storage file (root pointer 0: the first rule), written as the storage
// builder writes it: two equal regions at different addresses.
void write_rule_storage(const std::string& path, const std::vector<StoredRuleDef>& rules);
// A whole older rule storage file: the rules, their groups, the global exception set and
// the exclusion set under a StorageRoot at root pointer 0.
void write_rule_set_storage(const std::string& path, const std::vector<StoredRuleDef>& rules,
                            const std::vector<StoredGroupDef>& groups,
                            const std::vector<FpListDef>& global_fps,
                            const std::vector<std::string>& exclusions);
// The per-script index file: script path (or "*") to the base name of its storage.
void write_script_index(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace matcher_test
