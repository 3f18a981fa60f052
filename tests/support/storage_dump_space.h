// Builds small older-format rule storages for the engine's tests: the same operations
// run on two regions at different addresses, then the storage writer and the dump maker
// turn them into `.rules`/`.rulesdump` (or per-script) files as rulepack would.
#pragma once

#include <pcre.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "formats/storage_records.h"
#include "shared-storage/storage_arena.h"
#include "shared-storage/storage_dump.h"
#include "shared-storage/storage_file.h"
#include "formats/storage_layout.h"
#include "shared-storage/string_map.h"

constexpr uint64_t kTestRegionSize = 1 << 20;

// One build step on a region; must do the same operations whatever the region's address.
using RegionBuild = std::function<void(void* region)>;

// Writes `path` from two builds; true when the file was written.
inline bool write_test_storage(const std::string& path, const RegionBuild& build) {
    void* one = std::calloc(1, kTestRegionSize);
    void* two = std::calloc(1, kTestRegionSize);
    brp_init(one, kTestRegionSize);
    brp_init(two, kTestRegionSize);
    build(one);
    build(two);
    int rc = write_storage_file(one, two, path.c_str(), kStorageScrambleKey);
    std::free(one);
    std::free(two);
    return rc == 0;
}

// Dumps restore only at the address they were made for, so a test makes each one in a
// range it owns and keeps that range reserved (PROT_NONE, nothing committed) until
// release(), called just before the code under test maps the dumps back. The ranges lie
// far below where the kernel and the allocators place their own mappings: nothing else
// takes a range in the short moments it is not held.
class TestDumpSpace {
  public:
    TestDumpSpace() = default;
    TestDumpSpace(const TestDumpSpace&) = delete;
    TestDumpSpace& operator=(const TestDumpSpace&) = delete;
    ~TestDumpSpace() { release(); }

    // Makes `dump_path` from `storage_path` in a range of its own; true when made.
    bool make(const std::string& storage_path, const std::string& dump_path) {
        for (uintptr_t at = kFirst; at < kLast; at += kSlot) {
            void* slot = reinterpret_cast<void*>(at);
            if (!reserve(slot)) continue;
            munmap(slot, kSlot);
            if (storage_file_to_dump_at(storage_path.c_str(), dump_path.c_str(), slot) != 0) {
                // Taken meanwhile: try the next slot; still free: the storage file is at fault.
                if (!reserve(slot)) continue;
                munmap(slot, kSlot);
                return false;
            }
            // A dump too large for its slot could overlap the next one.
            struct stat info;
            if (stat(dump_path.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_size) > kSlot)
                return false;
            if (!reserve(slot)) return false;
            held_.push_back(slot);
            return true;
        }
        return false;
    }

    // Frees every range held, for the dumps to be mapped back.
    void release() {
        for (void* slot : held_) munmap(slot, kSlot);
        held_.clear();
    }

  private:
    static constexpr uintptr_t kFirst = 0x300000000000;
    static constexpr uintptr_t kLast = 0x310000000000;
    static constexpr uint64_t kSlot = 64ull << 20;

    static bool reserve(void* slot) {
        void* got = mmap(slot, kSlot, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED) return false;
        if (got != slot) {  // kernels that take the address only as a hint
            munmap(got, kSlot);
            return false;
        }
        return true;
    }

    std::vector<void*> held_;
};

// Puts key -> value bytes into a region map whose header lives at `header` (any alignment).
inline void region_map_put(void* region, void* header, const char* key, const void* value, size_t length) {
    StrMap map;
    std::memcpy(&map, header, sizeof map);
    brp_strmap_put(&map, key, value, length, region);
    std::memcpy(header, &map, sizeof map);
}

// A stored PCRE pattern: compiled bytes and study data copied into the region.
struct TestStoredPattern {
    void* code = nullptr;
    uint64_t code_size = 0;
    void* study = nullptr;
    uint64_t study_size = 0;
};

inline TestStoredPattern store_test_pattern(void* region, const char* expression) {
    TestStoredPattern out;
    const char* error = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(expression, 0, &error, &offset, nullptr);
    if (re == nullptr) return out;
    pcre_extra* extra = pcre_study(re, 0, &error);
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    out.code = brp_memdup(region, re, size);
    out.code_size = size;
    size_t study_size = 0;
    pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &study_size);
    if (extra != nullptr && study_size > 0) {
        out.study = brp_memdup(region, extra->study_data, study_size);
        out.study_size = study_size;
    }
    pcre_free_study(extra);
    pcre_free(re);
    return out;
}

struct TestRcePattern {
    std::string expression;
    bool log_only = false;
};

struct TestStorageSpec {
    int64_t version = 0;
    bool with_root = true;
    std::vector<std::pair<std::string, std::string>> functions;  // name -> category text
    std::vector<std::string> write_loggers;
    std::vector<std::string> black_urls;
    std::vector<TestRcePattern> rce_patterns;
    std::vector<int64_t> rule_ids;  // rules with a trace expression each
};

inline RegionBuild rule_storage_build(const TestStorageSpec& spec) {
    return [spec](void* region) {
        if (!spec.with_root) {
            brp_malloc(region, 16);
            return;
        }
        void* root = brp_calloc(region, 1, static_cast<int32_t>(kStorageRootSize));
        brp_make_pointers_table(region, 1);
        brp_set_pointer_to_number(region, kStorageRootPointerNumber, root);
        auto slot = [&](size_t n) { return storage_field(root, storage_root_slot_offset(n)); };
        for (const auto& [name, category] : spec.functions) {
            region_map_put(region, slot(kRootSlotFunctionNameMap), name.c_str(), category.c_str(),
                           category.size() + 1);
        }
        int32_t one = 1;
        for (const auto& name : spec.write_loggers) {
            region_map_put(region, slot(kRootSlotWriteLoggerMap), name.c_str(), &one, sizeof one);
        }
        for (const auto& url : spec.black_urls) {
            region_map_put(region, slot(kRootSlotBlackUrlMap), url.c_str(), &one, sizeof one);
        }
        void* previous = nullptr;
        for (const auto& p : spec.rce_patterns) {
            void* rec = brp_calloc(region, 1, static_cast<int32_t>(kStorageRcePatternSize));
            TestStoredPattern stored = store_test_pattern(region, p.expression.c_str());
            storage_set_address(rec, kRcePatternTextOffset, brp_strdup(region, p.expression.c_str()));
            storage_set_address(rec, kRcePatternCodeOffset, stored.code);
            storage_set_u64(rec, kRcePatternCodeSizeOffset, stored.code_size);
            storage_set_address(rec, kRcePatternStudyOffset, stored.study);
            storage_set_u64(rec, kRcePatternStudySizeOffset, stored.study_size);
            storage_set_i32(rec, kRcePatternStatusOffset,
                            stored.code != nullptr ? kPatternStatusStored : kPatternStatusFailed);
            storage_set_i32(rec, kRcePatternLogOnlyOffset, p.log_only ? 1 : 0);
            if (previous == nullptr) {
                storage_root_set_slot(root, kRootSlotRcePatternList, reinterpret_cast<uintptr_t>(rec));
            } else {
                storage_set_address(previous, kRcePatternNextOffset, rec);
            }
            previous = rec;
        }
        previous = nullptr;
        for (int64_t id : spec.rule_ids) {
            void* rule = brp_calloc(region, 1, static_cast<int32_t>(kStorageRuleSize));
            storage_set_i64(rule, kRuleIdOffset, id);
            TestStoredPattern stored = store_test_pattern(region, "^e\\|");
            storage_set_address(rule, kRuleDetectionOffset, brp_strdup(region, "^e\\|"));
            storage_set_i32(rule, kRuleDetectionStatusOffset, kPatternStatusStored);
            storage_set_address(rule, kRuleDetectionCodeOffset, stored.code);
            storage_set_u64(rule, kRuleDetectionCodeSizeOffset, stored.code_size);
            storage_set_address(rule, kRuleDetectionStudyOffset, stored.study);
            storage_set_u64(rule, kRuleDetectionStudySizeOffset, stored.study_size);
            storage_set_i32(rule, kRuleActionOffset, kRuleActionNone);
            storage_set_i32(rule, kRuleGroupIdOffset, 1);
            if (previous == nullptr) {
                storage_root_set_slot(root, kRootSlotRuleList, reinterpret_cast<uintptr_t>(rule));
            } else {
                storage_set_address(previous, kRuleNextOffset, rule);
            }
            previous = rule;
        }
        storage_root_set_slot(root, kRootSlotRulesVersion, static_cast<uint64_t>(spec.version));
    };
}

// Per-script index: root pointer 0 is a region map from script to base-name address.
inline RegionBuild script_index_build(const std::vector<std::pair<std::string, std::string>>& entries,
                                      bool with_root = true) {
    return [entries, with_root](void* region) {
        void* header = brp_calloc(region, 1, static_cast<int32_t>(kStoredStrMapSize));
        if (with_root) {
            brp_make_pointers_table(region, 1);
            brp_set_pointer_to_number(region, 0, header);
        }
        for (const auto& [script, base] : entries) {
            char* text = brp_strdup(region, base.c_str());
            uint64_t address = reinterpret_cast<uintptr_t>(text);
            region_map_put(region, header, script.c_str(), &address, sizeof address);
        }
    };
}

// Per-script rule storage: root pointer 0 is the first StorageRule.
inline RegionBuild script_rules_build(std::vector<int64_t> ids) {
    return [ids](void* region) {
        brp_make_pointers_table(region, 1);
        void* previous = nullptr;
        for (int64_t id : ids) {
            void* rule = brp_calloc(region, 1, static_cast<int32_t>(kStorageRuleSize));
            storage_set_i64(rule, kRuleIdOffset, id);
            if (previous == nullptr) {
                brp_set_pointer_to_number(region, 0, rule);
            } else {
                storage_set_address(previous, kRuleNextOffset, rule);
            }
            previous = rule;
        }
    };
}

// Address at which a dump was made (its header's mmap_ptr) and its mapped length.
inline std::pair<uint64_t, uint64_t> dump_mapping_of(const std::vector<uint8_t>& dump) {
    uint64_t ptr = 0;
    uint64_t length = 0;
    std::memcpy(&ptr, &dump[kDumpMmapPtrOffset], 8);
    std::memcpy(&length, &dump[kDumpDataLengthOffset], 8);
    return {ptr, length + kDumpHeaderSize};
}
