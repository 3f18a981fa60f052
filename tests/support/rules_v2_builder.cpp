#include "tests/support/rules_v2_builder.h"

#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "formats/rules_v2_layout.h"

namespace matcher_test {
namespace {

class Layout {
  public:
    uint64_t place(uint64_t size, uint64_t align) {
        uint64_t offset = (bytes.size() + align - 1) / align * align;
        bytes.resize(offset + size, 0);
        return offset;
    }
    uint64_t text(const std::string& s) {
        uint64_t offset = place(s.size() + 1, RULES_V2_ALIGN_ELEMENT);
        memcpy(bytes.data() + offset, s.c_str(), s.size() + 1);
        return offset;
    }
    uint64_t blob(const void* data, size_t size, uint64_t align) {
        if (size == 0) return RULES_V2_OFFSET_NONE;
        uint64_t offset = place(size, align);
        memcpy(bytes.data() + offset, data, size);
        return offset;
    }
    void put_u64(uint64_t at, uint64_t v) { memcpy(bytes.data() + at, &v, 8); }
    void put_i32(uint64_t at, int32_t v) { memcpy(bytes.data() + at, &v, 4); }
    void put_bits(uint64_t at, const std::vector<unsigned>& bits) {
        for (unsigned b : bits) {
            uint64_t word;
            memcpy(&word, bytes.data() + at + 8 * (b / 64), 8);
            word |= 1ULL << (b % 64);
            memcpy(bytes.data() + at + 8 * (b / 64), &word, 8);
        }
    }
    std::vector<uint8_t> bytes;
};

hs_database_t* compile_hs(const std::vector<HsPatternDef>& patterns) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags, ids;
    for (const auto& p : patterns) {
        expressions.push_back(p.expression.c_str());
        flags.push_back(HS_FLAG_DOTALL | (p.prefilter ? HS_FLAG_PREFILTER : HS_FLAG_SINGLEMATCH));
        ids.push_back(p.id);
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(patterns.size()),
                         HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
        std::string message = error != nullptr ? error->message : "hs_compile_multi failed";
        hs_free_compile_error(error);
        throw std::runtime_error(message);
    }
    return db;
}

}  // namespace

BuiltRulesV2::BuiltRulesV2(const DatabaseDef& def) {
    Layout out;
    const int32_t words = (def.bit_extra + 63) / 64;
    const uint64_t bitmap_bytes = 8ULL * words;

    size_t listed = 0;
    for (size_t i = 0; i < def.functions.size(); ++i)
        if (static_cast<int>(i) != def.rinit && static_cast<int>(i) != def.fopen) ++listed;
    out.place(RULES_V2_HDR_FIXED_SIZE + 8 * listed + 8, RULES_V2_ALIGN_ELEMENT);
    out.put_u64(RULES_V2_HDR_MAGIC, RULES_V2_MAGIC);
    out.put_u64(RULES_V2_HDR_VERSION, RULES_V2_VERSION);
    out.put_i32(RULES_V2_HDR_ID, def.id);
    out.put_i32(RULES_V2_HDR_BIT_INDEX_SIZE, words);
    out.put_i32(RULES_V2_HDR_BIT_INDEX_EXTRA, def.bit_extra);

    uint64_t init = out.place(bitmap_bytes, RULES_V2_ALIGN_ELEMENT);
    std::vector<unsigned> initial = {RULES_V2_BIT_FALSE_POSITIVE, RULES_V2_BIT_EXCLUDE_LIST_ARGS_NEGATIVE,
                                     RULES_V2_BIT_EXCLUDE_LIST_SCRIPT_NEGATIVE,
                                     RULES_V2_BIT_FOPEN_READ_NEGATIVE};
    for (const auto& fp : def.fps) initial.push_back(static_cast<unsigned>(fp.index));
    initial.insert(initial.end(), def.extra_initial.begin(), def.extra_initial.end());
    out.put_bits(init, initial);
    out.put_u64(RULES_V2_HDR_BITMAP_INIT, init);

    std::vector<uint64_t> groups;
    for (const auto& g : def.groups) {
        uint64_t at = out.place(RULES_V2_GROUP_FIXED_SIZE + g.name.size() + 1, RULES_V2_ALIGN_ELEMENT);
        out.put_i32(at + RULES_V2_GROUP_ID, g.id);
        out.put_i32(at + RULES_V2_GROUP_ENABLED, g.enabled);
        memcpy(out.bytes.data() + at + RULES_V2_GROUP_NAME, g.name.c_str(), g.name.size() + 1);
        groups.push_back(at);
    }
    std::vector<uint64_t> rules;
    for (const auto& r : def.rules) {
        uint64_t description = out.text(r.description);
        uint64_t at = out.place(RULES_V2_RULE_FIXED_SIZE + bitmap_bytes, RULES_V2_ALIGN_ELEMENT);
        out.put_i32(at + RULES_V2_RULE_ID, r.id);
        out.put_i32(at + RULES_V2_RULE_ACTION, r.action);
        out.put_i32(at + RULES_V2_RULE_LEVEL, r.level);
        out.put_u64(at + RULES_V2_RULE_GROUP, r.group >= 0 ? groups.at(r.group) : RULES_V2_OFFSET_NONE);
        out.put_u64(at + RULES_V2_RULE_DESCRIPTION, description);
        out.put_bits(at + RULES_V2_RULE_BITMAP, r.bits);
        rules.push_back(at);
    }
    std::vector<uint64_t> fps;
    for (const auto& fp : def.fps) {
        uint64_t at = out.place(RULES_V2_FP_FIXED_SIZE + bitmap_bytes, RULES_V2_ALIGN_ELEMENT);
        out.put_i32(at + RULES_V2_FP_INDEX, fp.index);
        out.put_bits(at + RULES_V2_FP_BITMAP, fp.bits);
        fps.push_back(at);
    }

    std::vector<uint64_t> extras;
    for (const auto& e : def.extras) {
        const char* error = nullptr;
        int error_offset = 0;
        pcre* code = pcre_compile(e.expression.c_str(), 0, &error, &error_offset, nullptr);
        if (code == nullptr) throw std::runtime_error(error);
        pcre_extra* study = pcre_study(code, 0, &error);
        size_t code_size = 0, study_size = 0;
        pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &code_size);
        if (study != nullptr) pcre_fullinfo(code, study, PCRE_INFO_STUDYSIZE, &study_size);
        uint64_t study_at = study_size > 0 ? out.blob(study->study_data, study_size, RULES_V2_ALIGN_ELEMENT)
                                           : RULES_V2_OFFSET_NONE;
        uint64_t at = out.place(RULES_V2_EXTRA_FIXED_SIZE + code_size, RULES_V2_ALIGN_ELEMENT);
        out.put_i32(at + RULES_V2_EXTRA_TARGET_INDEX, e.target);
        out.put_u64(at + RULES_V2_EXTRA_STUDY, study_at);
        memcpy(out.bytes.data() + at + RULES_V2_EXTRA_PATTERN, code, code_size);
        if (study != nullptr) pcre_free_study(study);
        pcre_free(code);
        extras.push_back(at);
    }
    uint64_t extra_list = out.place(8 * (extras.size() + 1), RULES_V2_ALIGN_ELEMENT);
    for (size_t i = 0; i < extras.size(); ++i) out.put_u64(extra_list + 8 * i, extras[i]);
    out.put_u64(extra_list + 8 * extras.size(), RULES_V2_LIST_END_MINUS_ONE);
    out.put_u64(RULES_V2_HDR_EXTRA_INDEX_ARRAY, extra_list);

    std::vector<uint64_t> databases;
    auto place_hs = [&](const std::vector<HsPatternDef>& patterns) -> uint64_t {
        if (patterns.empty()) return RULES_V2_OFFSET_NONE;
        hs_database_t* db = compile_hs(patterns);
        size_t size = 0;
        hs_database_size(db, &size);
        uint64_t at = out.blob(db, size, RULES_V2_ALIGN_HS);
        hs_free_database(db);
        databases.push_back(at);
        return at;
    };
    out.put_u64(RULES_V2_HDR_EXCLUDE_LIST_HS, place_hs(def.exclude_list));
    out.put_u64(RULES_V2_HDR_BLACK_LIST_HS, place_hs(def.black_list));

    for (const auto& f : def.functions) {
        uint64_t name = out.text(f.name);
        uint64_t detect = place_hs(f.detect), args = place_hs(f.args), script = place_hs(f.script);
        uint64_t op_name = place_hs(f.file_op_name), op_content = place_hs(f.file_op_content);
        uint64_t extra = f.extra;
        if (!f.detect.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_DETECT;
        if (!f.args.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_ARG;
        if (!f.script.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_SCRIPT;
        if (!f.file_op_name.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_FILE_OP_NAME;
        if (!f.file_op_content.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_FILE_OP_CONTENT;
        uint64_t at = out.place(RULES_V2_FN_FIXED_SIZE + 8 * (f.fps.size() + f.rules.size()) + 16,
                                RULES_V2_ALIGN_ELEMENT);
        out.put_u64(at + RULES_V2_FN_NAME, name);
        out.bytes[at + RULES_V2_FN_LETTER] = static_cast<uint8_t>(f.letter);
        out.put_u64(at + RULES_V2_FN_EXTRA, extra);
        out.put_u64(at + RULES_V2_FN_DETECT_RE_HS, detect);
        out.put_u64(at + RULES_V2_FN_ARGS_RE_HS, args);
        out.put_u64(at + RULES_V2_FN_SCRIPT_NAME_RE_HS, script);
        out.put_u64(at + RULES_V2_FN_FILE_OP_NAME_RE_HS, op_name);
        out.put_u64(at + RULES_V2_FN_FILE_OP_CONTENT_RE_HS, op_content);
        uint64_t cursor = at + RULES_V2_FN_FP;
        for (int i : f.fps) {
            out.put_u64(cursor, fps.at(i));
            cursor += 8;
        }
        out.put_u64(cursor, 0);
        cursor += 8;
        for (int i : f.rules) {
            out.put_u64(cursor, rules.at(i));
            cursor += 8;
        }
        out.put_u64(cursor, 0);
        function_offsets_.push_back(at);
    }
    uint64_t hs_list = out.place(8 * (databases.size() + 1), RULES_V2_ALIGN_ELEMENT);
    for (size_t i = 0; i < databases.size(); ++i) out.put_u64(hs_list + 8 * i, databases[i]);
    out.put_u64(hs_list + 8 * databases.size(), RULES_V2_LIST_END_MINUS_ONE);
    out.put_u64(RULES_V2_HDR_HS, hs_list);

    out.put_u64(RULES_V2_HDR_RINIT, def.rinit >= 0 ? function_offsets_.at(def.rinit) : RULES_V2_OFFSET_NONE);
    out.put_u64(RULES_V2_HDR_FOPEN, def.fopen >= 0 ? function_offsets_.at(def.fopen) : RULES_V2_OFFSET_NONE);
    size_t slot = 0;
    for (size_t i = 0; i < def.functions.size(); ++i) {
        if (static_cast<int>(i) == def.rinit || static_cast<int>(i) == def.fopen) continue;
        out.put_u64(RULES_V2_HDR_FUNCTION_OUTPUT + 8 * slot++, function_offsets_[i]);
    }
    out.put_u64(RULES_V2_HDR_FUNCTION_OUTPUT + 8 * slot, 0);

    bytes_ = std::move(out.bytes);
    mapped_ = static_cast<uint8_t*>(aligned_alloc(64, (bytes_.size() + 63) / 64 * 64));
    memcpy(mapped_, bytes_.data(), bytes_.size());
    if (rules_v2_view_open(mapped_, bytes_.size(), &file_) != kRulesV2HeaderOk)
        throw std::runtime_error("built header does not check");
    for (uint64_t at : databases)
        if (hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(mapped_ + at), &scratch_) != HS_SUCCESS)
            throw std::runtime_error("hs_alloc_scratch refused a built database");
}

BuiltRulesV2::~BuiltRulesV2() {
    hs_free_scratch(scratch_);
    free(mapped_);
}

const uint8_t* BuiltRulesV2::function(int i) const {
    return mapped_ + function_offsets_.at(static_cast<size_t>(i));
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace matcher_test
