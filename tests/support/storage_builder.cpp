/*
 * Lays out rule records field by field at fixed offsets, either in heap blocks or in a caller's
 * storage region, and turns region builds into storage files. A build calls rules() first, because
 * root() links the records that rules() left in rules_; root_lists() then fills the root that
 * root() returned. Whole builds are wrapped as closures over a region: rooted() runs a
 * StorageBuilder inside one and registers the result as the root pointer. write_test_storage()
 * runs the same closure on two separate buffers and hands both to write_storage_file().
 */
#include "tests/support/storage_builder.h"

#include <pcre.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "formats/storage_records.h"
#include "engine/suffix_set.h"
#include "shared-storage/storage_arena.h"
#include "shared-storage/storage_file.h"
#include "formats/storage_layout.h"
#include "shared-storage/string_map.h"

namespace test_builders {

// A null region selects heap mode. Allocation, map inserts and cleanup all branch on this pointer,
// and the builder never frees the region itself.
StorageBuilder::StorageBuilder(void* region) : region_(region) {}

StorageBuilder::~StorageBuilder() {
    // Only heap-mode maps are listed here. Their headers lie inside blocks_, which is destroyed
    // after this body has run, so the headers are still readable at this point.
    for (void* map : heap_maps_) strmap_free(static_cast<StrMap*>(map));
    for (void* set : suffix_sets_) {
        // A set initialised with a region keeps its contents there, so only heap-mode contents are
        // released. The SuffixSet object itself comes from new in both modes and is deleted in
        // both.
        if (region_ == nullptr) suffix_set_free(static_cast<SuffixSet*>(set));
        delete static_cast<SuffixSet*>(set);
    }
}

// Returns zero-filled memory in both modes, and the other methods rely on it: an unwritten link
// ends a list, an unwritten address is null, and a zeroed map header is used as an empty map
// without further set-up.
uint8_t* StorageBuilder::alloc(size_t size) {
    if (region_ != nullptr) {
        auto* p = static_cast<uint8_t*>(brp_malloc(region_, size));
        if (p == nullptr) throw std::runtime_error("storage region full");
        memset(p, 0, size);
        return p;
    }
    // Growth of blocks_ moves the owning pointers but not the arrays, so addresses already stored
    // in records stay valid.
    blocks_.push_back(std::make_unique<uint8_t[]>(size));
    memset(blocks_.back().get(), 0, size);
    return blocks_.back().get();
}

// Copies the terminator too, so "abc" takes 4 bytes. Callers that also store a length use size(),
// which leaves the terminator out.
const char* StorageBuilder::text(const std::string& s) {
    auto* p = reinterpret_cast<char*>(alloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Compiles and studies like the storage builder and stores the pattern bytes and study data.
void StorageBuilder::pattern(const std::string& expression, void* record, size_t code_at, size_t code_size_at,
                             size_t study_at, size_t study_size_at) {
    const char* error = nullptr;
    int error_offset = 0;
    pcre* code = pcre_compile(expression.c_str(), 0, &error, &error_offset, nullptr);
    if (code == nullptr) throw std::runtime_error(error);
    // Study may return null when it has nothing to add to the pattern. study_size then stays 0 and
    // the record's study fields keep their zeros.
    pcre_extra* study = pcre_study(code, 0, &error);
    size_t code_size = 0, study_size = 0;
    pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &code_size);
    if (study != nullptr) pcre_fullinfo(code, study, PCRE_INFO_STUDYSIZE, &study_size);
    uint8_t* code_copy = alloc(code_size);
    // PCRE keeps a compiled pattern in one block of PCRE_INFO_SIZE bytes, which is why a plain
    // byte copy is enough to store it.
    memcpy(code_copy, code, code_size);
    storage_set_address(record, code_at, code_copy);
    storage_set_u64(record, code_size_at, code_size);
    if (study_size > 0) {
        uint8_t* study_copy = alloc(study_size);
        // Only the study data block is stored, not the pcre_extra that wraps it.
        memcpy(study_copy, study->study_data, study_size);
        storage_set_address(record, study_at, study_copy);
        storage_set_u64(record, study_size_at, study_size);
    }
    // The record points at the copies made above, so both PCRE allocations can go now.
    if (study != nullptr) pcre_free_study(study);
    pcre_free(code);
}

// Builds the set in its own object and then copies the header bytes to `at`. The copy shares the
// contents with that object, so the object is kept in suffix_sets_ until the builder is destroyed;
// releasing it earlier would leave the stored header dangling in heap mode.
void StorageBuilder::fill_suffix_set(void* at, const std::vector<std::string>& entries) {
    auto* set = new SuffixSet{};
    suffix_set_init(set, static_cast<uint32_t>(entries.size()), region_);
    for (const auto& e : entries) suffix_set_insert(set, e.c_str(), static_cast<uint32_t>(e.size()));
    // Has to follow the last insert, since later changes to the set's header would not reach the
    // copy.
    memcpy(at, set, kStoredSuffixSetSize);
    suffix_sets_.push_back(set);
}

// Stores a suffix set of file names plus an array of list heads, one per file. With no lists the
// target stays all zero.
void StorageBuilder::fill_fp_set(void* at, const std::vector<FpListDef>& lists) {
    if (lists.empty()) return;
    std::vector<std::string> files;
    for (const auto& l : lists) files.push_back(l.file);
    fill_suffix_set(storage_field(at, kFpSetFilesOffset), files);
    SuffixSet set;
    // A bitwise copy of the header just stored, used for lookups only. It shares the contents and
    // is not added to suffix_sets_.
    memcpy(&set, storage_field(at, kFpSetFilesOffset), sizeof set);
    uint8_t* heads = alloc(kFpListHeadSize * lists.size());
    for (const auto& l : lists) {
        // The head slot follows the index the set gives the file, not the position in `lists`. If
        // the set numbers the second list's file 0, that list's head goes at offset 0.
        int32_t index = suffix_set_find(&set, l.file.c_str(), static_cast<uint32_t>(l.file.size()));
        void* previous = nullptr;
        for (const auto& expression : l.expressions) {
            uint8_t* record = alloc(kStorageRuleSize);
            storage_set_address(record, kRuleDetectionOffset, text(expression));
            // An entry starting with 'A' keeps only its text. Its code and study fields stay zero,
            // although the status below is set the same way as for a compiled one.
            if (expression[0] != 'A') {
                pattern(expression, record, kRuleDetectionCodeOffset, kRuleDetectionCodeSizeOffset,
                        kRuleDetectionStudyOffset, kRuleDetectionStudySizeOffset);
            }
            storage_set_i32(record, kRuleDetectionStatusOffset, kPatternStatusStored);
            // The first record hangs off the head slot and later ones off their predecessor, so
            // expressions e0, e1, e2 give head -> e0 -> e1 -> e2 -> null.
            if (previous == nullptr)
                storage_set_address(heads, kFpListHeadSize * static_cast<size_t>(index), record);
            else
                storage_set_address(previous, kRuleNextOffset, record);
            previous = record;
        }
    }
    storage_set_address(at, kFpSetListsOffset, heads);
    storage_set_i32(at, kFpSetCountOffset, static_cast<int32_t>(lists.size()));
}

// Kind 0 writes nothing but the kind. Other kinds store the text and its length without the
// terminator, and the regex kind adds the compiled pattern and its status.
void StorageBuilder::fill_condition(void* at, const ConditionDef& def) {
    storage_set_i32(at, kConditionKindOffset, def.kind);
    if (def.kind == 0) return;
    storage_set_i32(at, kConditionLengthOffset, static_cast<int32_t>(def.text.size()));
    storage_set_address(at, kConditionTextOffset, text(def.text));
    if (def.kind == kConditionKindRegex) {
        pattern(def.text, at, kConditionCodeOffset, kConditionCodeSizeOffset, kConditionStudyOffset,
                kConditionStudySizeOffset);
        storage_set_i32(at, kConditionStatusOffset, kPatternStatusStored);
    }
}

void* StorageBuilder::rules(const std::vector<StoredRuleDef>& defs) {
    // Forgets the records of an earlier call, so rule_at() and root() see only the latest list.
    // The old records' memory is not released here.
    rules_.clear();
    for (const auto& s : defs) {
        uint8_t* r = alloc(kStorageRuleSize);
        storage_set_i64(r, kRuleIdOffset, s.id);
        storage_set_address(r, kRuleDescriptionOffset, text(s.description));
        storage_set_i32(r, kRuleTraceTestOffset, s.trace_test);
        if (s.trace_test == kTraceTestRegex) {
            storage_set_address(r, kRuleDetectionOffset, text(s.detection));
            // A failed pattern keeps its expression text but has no code, and pattern() is
            // skipped, so the expression need not compile.
            if (s.detection_fails) {
                storage_set_i32(r, kRuleDetectionStatusOffset, kPatternStatusFailed);
            } else {
                pattern(s.detection, r, kRuleDetectionCodeOffset, kRuleDetectionCodeSizeOffset,
                        kRuleDetectionStudyOffset, kRuleDetectionStudySizeOffset);
                storage_set_i32(r, kRuleDetectionStatusOffset, kPatternStatusStored);
            }
        } else if (s.trace_test == kTraceTestPrefix) {
            storage_set_address(r, kRuleTracePrefixOffset, text(s.detection));
            storage_set_u64(r, kRuleTracePrefixLengthOffset, s.detection.size());
        } else {
            // Any trace_test value other than the regex and prefix constants ends up here and
            // stores a single byte.
            storage_set_u8(r, kRuleTraceLetterOffset, static_cast<uint8_t>(s.trace_letter));
        }
        storage_set_i32(r, kRuleNoFpCheckOffset, s.no_fp_check);
        fill_condition(storage_field(r, kRuleCheckBufOffset), s.check_buf);
        fill_condition(storage_field(r, kRuleFileOpNameOffset), s.file_op_name);
        fill_condition(storage_field(r, kRuleFileOpContentOffset), s.file_op_content);
        // Without an extension the address stays null and the length 0.
        if (!s.check_ext.empty()) {
            storage_set_address(r, kRuleCheckExtOffset, text(s.check_ext));
            storage_set_u64(r, kRuleCheckExtLengthOffset, s.check_ext.size());
        }
        storage_set_i32(r, kRuleScriptExtKindOffset, s.script_ext_kind);
        // A nonzero kind stores the text and length; only the regex kind also gets a compiled
        // pattern and a status.
        if (s.script_ext_kind != 0) {
            storage_set_address(r, kRuleScriptExtOffset, text(s.script_ext));
            storage_set_u64(r, kRuleScriptExtLengthOffset, s.script_ext.size());
            if (s.script_ext_kind == kScriptExtKindRegex) {
                pattern(s.script_ext, r, kRuleScriptExtCodeOffset, kRuleScriptExtCodeSizeOffset,
                        kRuleScriptExtStudyOffset, kRuleScriptExtStudySizeOffset);
                storage_set_i32(r, kRuleScriptExtStatusOffset, kPatternStatusStored);
            }
        }
        storage_set_i32(r, kRuleCheckMailOffset, s.check_mail);
        storage_set_i32(r, kRuleLevelOffset, s.level);
        storage_set_i32(r, kRuleGroupIdOffset, s.group_id);
        // The map header is allocated even without function names, so its address in the record is
        // never null; the separate flag at kRuleHasFuncnamesOffset tells whether it holds names.
        auto* names = reinterpret_cast<StrMap*>(alloc(kStoredStrMapSize));
        int32_t one = 1;
        for (const auto& n : s.funcnames) {
            if (region_ != nullptr)
                brp_strmap_put(names, n.c_str(), &one, sizeof one, region_);
            else
                strmap_put(names, n.c_str(), &one, sizeof one);
        }
        // Only a map that received inserts is listed for strmap_free; an untouched header is just
        // zeroed block memory.
        if (region_ == nullptr && !s.funcnames.empty()) heap_maps_.push_back(names);
        storage_set_address(r, kRuleFuncnamesOffset, names);
        storage_set_i32(r, kRuleHasFuncnamesOffset, s.funcnames.empty() ? 0 : 1);
        storage_set_i32(r, kRuleActionOffset, s.action);
        storage_set_i32(r, kRuleCheckBlockOffset, s.check_block);
        if (!s.danger_files.empty()) {
            storage_set_i32(r, kRuleHasDangerFilesOffset, 1);
            fill_suffix_set(storage_field(r, kRuleDangerFilesOffset), s.danger_files);
        }
        fill_fp_set(storage_field(r, kRuleFpSetOffset), s.fp_lists);
        storage_set_i32(r, kRuleTargetOffset, s.target);
        // Must run before push_back, while back() is still the preceding rule. For ids 10, 20, 30
        // the chain is 10 -> 20 -> 30, and the last link stays zero.
        if (!rules_.empty()) storage_set_address(rules_.back(), kRuleNextOffset, r);
        rules_.push_back(r);
    }
    return rules_.empty() ? nullptr : rules_.front();
}

// Takes the first rule and the group members from rules_, so rules() has to be called on the same
// builder beforehand; otherwise the rule list is null.
void* StorageBuilder::root(const std::vector<StoredGroupDef>& groups,
                           const std::vector<FpListDef>& global_fps,
                           const std::vector<std::string>& exclusions) {
    uint8_t* root = alloc(kStorageRootSize);
    storage_root_set_slot(root, kRootSlotRuleList,
                          reinterpret_cast<uintptr_t>(rules_.empty() ? nullptr : rules_.front()));
    void* previous_group = nullptr;
    for (const auto& g : groups) {
        uint8_t* group = alloc(kStorageGroupSize);
        storage_set_i32(group, kGroupIdOffset, g.id);
        storage_set_i32(group, kGroupEnabledOffset, g.enabled);
        void* previous_cell = nullptr;
        // Each membership gets its own cell instead of using the rule's next link, which already
        // chains the whole rule list. One rule can therefore be in several groups. An index
        // outside rules_ makes at() throw.
        for (int i : g.rules) {
            uint8_t* cell = alloc(kStorageGroupCellSize);
            storage_set_address(cell, kGroupCellRuleOffset, rules_.at(static_cast<size_t>(i)));
            // The first cell is linked from the group, later ones from the cell before. Rules {2,
            // 0} give group -> cell for rule 2 -> cell for rule 0.
            storage_set_address(previous_cell != nullptr ? previous_cell : group,
                                previous_cell != nullptr ? kGroupCellNextOffset : kGroupRulesOffset, cell);
            previous_cell = cell;
        }
        if (previous_group == nullptr)
            storage_root_set_slot(root, kRootSlotGroupList, reinterpret_cast<uintptr_t>(group));
        else
            storage_set_address(previous_group, kGroupNextOffset, group);
        previous_group = group;
    }
    fill_fp_set(storage_field(root, storage_root_slot_offset(kRootSlotGlobalFpSet)), global_fps);
    // fill_suffix_set() would initialise a set even for zero entries, so the check keeps the slot
    // all zero when there are no exclusions.
    if (!exclusions.empty())
        fill_suffix_set(storage_field(root, storage_root_slot_offset(kRootSlotExclusionSet)), exclusions);
    return root;
}

// Root maps sit at any byte address inside the root, so their header is copied out and back.
void StorageBuilder::map_put(void* header, const std::string& key, const void* value, size_t length) {
    StrMap map;
    memcpy(&map, header, sizeof map);
    int rc = region_ != nullptr ? brp_strmap_put(&map, key.c_str(), value, length, region_)
                                : strmap_put(&map, key.c_str(), value, length);
    if (rc != 0) throw std::runtime_error("map put " + key);
    // An insert can change the header, so the updated copy must go back or the next map_put()
    // would start from old state.
    memcpy(header, &map, sizeof map);
    // Many keys go into the same header. Listing it once keeps the destructor from freeing the
    // same map twice.
    if (region_ == nullptr && std::find(heap_maps_.begin(), heap_maps_.end(), header) == heap_maps_.end())
        heap_maps_.push_back(header);
}

void StorageBuilder::root_lists(void* root, const RootListsDef& lists) {
    auto slot = [&](size_t n) { return storage_field(root, storage_root_slot_offset(n)); };
    // The value is the category text with its terminator: "exec" is stored as 5 bytes.
    for (const auto& [name, category] : lists.functions)
        map_put(slot(kRootSlotFunctionNameMap), name, category.c_str(), category.size() + 1);
    const int32_t one = 1;
    for (const auto& name : lists.write_loggers)
        map_put(slot(kRootSlotWriteLoggerMap), name, &one, sizeof one);
    for (const auto& url : lists.black_urls) map_put(slot(kRootSlotBlackUrlMap), url, &one, sizeof one);
    void* previous = nullptr;
    for (const auto& p : lists.rce_patterns) {
        uint8_t* rec = alloc(kStorageRcePatternSize);
        storage_set_address(rec, kRcePatternTextOffset, text(p.expression));
        pattern(p.expression, rec, kRcePatternCodeOffset, kRcePatternCodeSizeOffset, kRcePatternStudyOffset,
                kRcePatternStudySizeOffset);
        storage_set_i32(rec, kRcePatternStatusOffset, kPatternStatusStored);
        storage_set_i32(rec, kRcePatternLogOnlyOffset, p.log_only ? 1 : 0);
        if (previous == nullptr)
            storage_root_set_slot(root, kRootSlotRcePatternList, reinterpret_cast<uintptr_t>(rec));
        else
            storage_set_address(previous, kRcePatternNextOffset, rec);
        previous = rec;
    }
    // The version is stored directly as a number, whereas the pattern list slot holds an address.
    storage_root_set_slot(root, kRootSlotRulesVersion, static_cast<uint64_t>(lists.version));
}

namespace {

// 1048576 bytes per region. A build that needs more makes alloc() throw.
constexpr uint64_t kRegionSize = 1 << 20;

// A build whose root pointer 0 is what `fill` returns.
RegionBuild rooted(std::function<void*(StorageBuilder&)> fill) {
    // `fill` is captured by value because the returned build runs after this call has ended.
    return [fill](void* region) {
        if (brp_make_pointers_table(region, 1) != 0) throw std::runtime_error("region pointers");
        // Destroyed when the build ends. In region mode that deletes only the SuffixSet objects,
        // and the records stay in the region.
        StorageBuilder builder(region);
        brp_set_pointer_to_number(region, kStorageRootPointerNumber, fill(builder));
    };
}

RegionBuild rules_build(const std::vector<StoredRuleDef>& rules) {
    return rooted([rules](StorageBuilder& builder) { return builder.rules(rules); });
}

void write_or_throw(const std::string& path, const RegionBuild& build) {
    if (!write_test_storage(path, build)) throw std::runtime_error("write_test_storage " + path);
}

}  // namespace

// Returns false when a region cannot be initialised or the file is not written. An exception
// thrown by `build` passes through to the caller.
bool write_test_storage(const std::string& path, const RegionBuild& build) {
    // Holds both buffers until the file is written. The first is still allocated when the second
    // is made, so their addresses must differ.
    std::vector<std::unique_ptr<uint64_t[]>> regions;
    void* images[2];
    for (void*& image : images) {
        regions.push_back(std::make_unique<uint64_t[]>(kRegionSize / 8));
        image = regions.back().get();
        if (brp_init(image, kRegionSize) != 0) return false;
        build(image);
    }
    return write_storage_file(images[0], images[1], path.c_str(), kStorageScrambleKey) == 0;
}

RegionBuild rule_storage_build(const RuleSetDef& def) {
    // The rootless variant makes one allocation and no pointers table, without using a
    // StorageBuilder.
    if (!def.with_root) return [](void* region) { brp_malloc(region, 16); };
    std::vector<StoredRuleDef> rules;
    for (int64_t id : def.rule_ids) {
        // Fields not set below keep the StoredRuleDef defaults, such as level 5 and group_id 1.
        StoredRuleDef rule;
        rule.id = id;
        rule.trace_test = kTraceTestRegex;
        rule.detection = "^e\\|";
        rule.action = kRuleActionNone;
        rules.push_back(rule);
    }
    return rooted([def, rules](StorageBuilder& builder) {
        builder.rules(rules);
        void* root = builder.root({}, {}, {});
        // `def` is passed as its RootListsDef base, so the rule ids play no part here.
        builder.root_lists(root, def);
        return root;
    });
}

RegionBuild script_index_build(const std::vector<std::pair<std::string, std::string>>& entries,
                               bool with_root) {
    return [entries, with_root](void* region) {
        auto* header = static_cast<uint8_t*>(brp_calloc(region, 1, static_cast<int32_t>(kStoredStrMapSize)));
        // The root can be registered before the map is filled because the header's address stays
        // the same; its contents are copied back at the end.
        if (with_root) {
            brp_make_pointers_table(region, 1);
            brp_set_pointer_to_number(region, kStorageRootPointerNumber, header);
        }
        StrMap map;
        memcpy(&map, header, sizeof map);
        for (const auto& [script, base] : entries) {
            // The map value is the 8-byte address of the base name's copy in the region, not the
            // text itself.
            uint64_t address = reinterpret_cast<uintptr_t>(brp_strdup(region, base.c_str()));
            brp_strmap_put(&map, script.c_str(), &address, sizeof address, region);
        }
        memcpy(header, &map, sizeof map);
    };
}

RegionBuild script_rules_build(const std::vector<int64_t>& ids) {
    std::vector<StoredRuleDef> rules;
    for (int64_t id : ids) {
        StoredRuleDef rule;
        rule.id = id;
        rules.push_back(rule);
    }
    return rules_build(rules);
}

void write_rule_storage(const std::string& path, const std::vector<StoredRuleDef>& rules) {
    write_or_throw(path, rules_build(rules));
}

void write_rule_set_storage(const std::string& path, const std::vector<StoredRuleDef>& rules,
                            const std::vector<StoredGroupDef>& groups,
                            const std::vector<FpListDef>& global_fps,
                            const std::vector<std::string>& exclusions) {
    // Capturing by reference is enough here because the build runs to its end inside
    // write_or_throw().
    write_or_throw(path, rooted([&](StorageBuilder& builder) {
                       builder.rules(rules);
                       return builder.root(groups, global_fps, exclusions);
                   }));
}

void write_script_index(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
    write_or_throw(path, script_index_build(entries));
}

}  // namespace test_builders
