/*
 * Turns a DatabaseDef into the bytes of a rules file and, for tests that scan, into an opened view
 * of them. place_all appends elements to one growing buffer, mostly placing whatever a record
 * refers to before the record itself, so that the offsets are known when its fields are filled.
 * Definitions refer to each other by vector index, and place_all translates those indexes into
 * file offsets. BuiltRulesV2 then copies the bytes to aligned memory, opens the view on that copy
 * and prepares one scratch for all databases in it.
 */
#include "tests/support/rules_v2_builder.h"

#include <pcre.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "formats/byte_io.h"

namespace test_builders {
namespace {

// Elements placed one after the other at their alignment, gaps zero, as the compiler does.
class Layout {
  public:
    // Rounds the current end up to the alignment: with 35 bytes in use and alignment 16 the
    // element starts at 48, and 35 to 47 stay zero. The resize may move the buffer, so callers
    // keep offsets and never pointers across a call.
    uint64_t place(uint64_t size, uint64_t align = RULES_V2_ALIGN_ELEMENT) {
        uint64_t offset = (bytes.size() + align - 1) / align * align;
        bytes.resize(offset + size, 0);
        return offset;
    }
    uint64_t text(const std::string& s) {
        uint64_t offset = place(RULES_V2_TEXT_SIZE(s.size()));
        memcpy(bytes.data() + offset, s.c_str(), s.size() + 1);
        return offset;
    }
    // Empty data takes no room at all and is reported as the absent mark, so the result can be
    // stored in an offset field as it is.
    uint64_t blob(const void* data, size_t size, uint64_t align) {
        if (size == 0) return RULES_V2_OFFSET_NONE;
        uint64_t offset = place(size, align);
        memcpy(bytes.data() + offset, data, size);
        return offset;
    }
    void put_u64(uint64_t at, uint64_t v) { store_le_u64(bytes.data() + at, v); }
    void put_i32(uint64_t at, int32_t v) { store_le_i32(bytes.data() + at, v); }
    // ORs into what is there, so repeated bits are harmless and several calls can fill one set.
    // The room must already have been placed and must include the word of the highest bit.
    void put_bits(uint64_t at, const std::vector<unsigned>& bits) {
        for (unsigned b : bits) {
            uint8_t* word = bytes.data() + at + RULES_V2_WORD_SIZE * RULES_V2_BIT_WORD(b);
            store_le_u64(word, load_le_u64(word) | RULES_V2_BIT_MASK(b));
        }
    }
    // A list of offsets and its end marker.
    uint64_t list(const std::vector<uint64_t>& entries, uint64_t end) {
        uint64_t at = place(RULES_V2_LIST_SIZE(entries.size()));
        put_list(at, entries, end);
        return at;
    }
    // Returns the offset just past the end mark, so a second list can follow directly. An empty
    // list still writes its mark.
    uint64_t put_list(uint64_t at, const std::vector<uint64_t>& entries, uint64_t end) {
        for (uint64_t entry : entries) {
            put_u64(at, entry);
            at += RULES_V2_OFFSET_SIZE;
        }
        put_u64(at, end);
        return at + RULES_V2_OFFSET_SIZE;
    }
    std::vector<uint8_t> bytes;
};

// Expects at least one pattern. The caller owns the database and releases it with
// hs_free_database.
hs_database_t* compile_hs(const std::vector<HsPatternDef>& patterns) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags, ids;
    for (const auto& p : patterns) {
        expressions.push_back(p.expression.c_str());
        // A prefilter expression may contain constructs Hyperscan cannot match exactly, so its
        // hits can be false and need confirming. The others report each id at most once per scan.
        flags.push_back(HS_FLAG_DOTALL | (p.prefilter ? HS_FLAG_PREFILTER : HS_FLAG_SINGLEMATCH));
        ids.push_back(p.id);
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(patterns.size()),
                         HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
        // The text belongs to the error object, so it is copied before that is freed.
        std::string message = error != nullptr ? error->message : "hs_compile_multi failed";
        hs_free_compile_error(error);
        throw std::runtime_error(message);
    }
    return db;
}

// Offsets rather than pointers, so they hold for any copy of the bytes. functions keeps the order
// of the definition and includes the rinit and fopen entries.
struct Placed {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> functions;  // record offset of each def function
    std::vector<uint64_t> databases;  // every Hyperscan image
};

Placed place_all(const DatabaseDef& def) {
    Layout out;
    Placed placed;
    // Enough words for E unless the header is to be damaged; at least one for a bad E.
    const uint32_t bits_needed = static_cast<uint32_t>(std::max(def.bit_extra, 1));
    const int32_t words =
        def.bit_words > 0 ? def.bit_words : static_cast<int32_t>(RULES_V2_WORDS_FOR_BITS(bits_needed));
    const uint64_t bitmap_bytes = RULES_V2_BITMAP_SIZE(static_cast<uint64_t>(words));

    // Counted ahead because the header ends in the function list and nothing can be inserted
    // later. With five functions, of which one is rinit and one fopen, three are listed.
    size_t listed = 0;
    for (size_t i = 0; i < def.functions.size(); ++i)
        if (static_cast<int>(i) != def.rinit && static_cast<int>(i) != def.fopen) ++listed;
    // Placed into an empty buffer, the header starts at offset 0, which is why its fields are
    // written below without a base.
    out.place(RULES_V2_HDR_SIZE(listed));
    out.put_u64(RULES_V2_HDR_MAGIC, def.magic);
    out.put_u64(RULES_V2_HDR_VERSION, def.version);
    out.put_i32(RULES_V2_HDR_ID, def.id);
    out.put_i32(RULES_V2_HDR_BIT_INDEX_SIZE, words);
    out.put_i32(RULES_V2_HDR_BIT_INDEX_EXTRA, def.bit_extra);

    uint64_t init = out.place(bitmap_bytes);
    std::vector<unsigned> initial = {RULES_V2_BIT_FALSE_POSITIVE, RULES_V2_BIT_EXCLUDE_LIST_ARGS_NEGATIVE,
                                     RULES_V2_BIT_EXCLUDE_LIST_SCRIPT_NEGATIVE,
                                     RULES_V2_BIT_FOPEN_READ_NEGATIVE};
    for (const auto& fp : def.fps) initial.push_back(static_cast<unsigned>(fp.index));
    initial.insert(initial.end(), def.extra_initial.begin(), def.extra_initial.end());
    out.put_bits(init, initial);
    out.put_u64(RULES_V2_HDR_BITMAP_INIT, init);

    uint64_t letters = out.place(RULES_V2_LETTER_TABLE_SIZE);
    // Placed memory is zero, so the table needs its own fill; no letter is entered afterwards.
    memset(out.bytes.data() + letters, RULES_V2_LETTER_NONE, RULES_V2_LETTER_TABLE_SIZE);
    out.put_u64(RULES_V2_HDR_LETTER_OLD_CONV, letters);

    std::vector<uint64_t> groups;
    for (const auto& g : def.groups) {
        uint64_t at = out.place(RULES_V2_GROUP_SIZE(g.name.size()));
        out.put_i32(at + RULES_V2_GROUP_ID, g.id);
        out.put_i32(at + RULES_V2_GROUP_ENABLED, g.enabled);
        memcpy(out.bytes.data() + at + RULES_V2_GROUP_NAME, g.name.c_str(), g.name.size() + 1);
        groups.push_back(at);
    }
    std::vector<uint64_t> rules;
    for (const auto& r : def.rules) {
        // The text is placed first so that the rule record can be filled in one go.
        uint64_t description = out.text(r.description);
        uint64_t at = out.place(RULES_V2_RULE_SIZE(static_cast<uint64_t>(words)));
        out.put_i32(at + RULES_V2_RULE_ID, r.id);
        out.put_i32(at + RULES_V2_RULE_ACTION, r.action);
        out.put_i32(at + RULES_V2_RULE_LEVEL, r.level);
        // A negative index means no group, while one beyond the groups throws through at().
        out.put_u64(at + RULES_V2_RULE_GROUP, r.group >= 0 ? groups.at(r.group) : RULES_V2_OFFSET_NONE);
        out.put_u64(at + RULES_V2_RULE_DESCRIPTION, description);
        out.put_bits(at + RULES_V2_RULE_BITMAP, r.bits);
        rules.push_back(at);
    }
    std::vector<uint64_t> fps;
    for (const auto& fp : def.fps) {
        uint64_t at = out.place(RULES_V2_FP_SIZE(static_cast<uint64_t>(words)));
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
        // PCRE returns null when studying finds nothing useful. That is no failure: the record
        // then carries the absent mark instead of study data.
        pcre_extra* study = pcre_study(code, 0, &error);
        size_t code_size = 0, study_size = 0;
        pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &code_size);
        if (study != nullptr) pcre_fullinfo(code, study, PCRE_INFO_STUDYSIZE, &study_size);
        uint64_t study_at = study_size > 0 ? out.blob(study->study_data, study_size, RULES_V2_ALIGN_ELEMENT)
                                           : RULES_V2_OFFSET_NONE;
        uint64_t at = out.place(RULES_V2_EXTRA_SIZE(code_size));
        out.put_i32(at + RULES_V2_EXTRA_TARGET_INDEX, e.target);
        out.put_u64(at + RULES_V2_EXTRA_STUDY, study_at);
        // A PCRE compiled pattern is one block whose bytes can be stored and reused by the same
        // library on the same kind of machine. The copy has to come before pcre_free.
        memcpy(out.bytes.data() + at + RULES_V2_EXTRA_PATTERN, code, code_size);
        if (study != nullptr) pcre_free_study(study);
        pcre_free(code);
        extras.push_back(at);
    }
    // This list and the database list end in minus one, whereas the function, false-positive and
    // rule lists end in zero.
    out.put_u64(RULES_V2_HDR_EXTRA_INDEX_ARRAY, out.list(extras, RULES_V2_LIST_END_MINUS_ONE));

    // Compiles a pattern set and copies the database image into the file, aligned for scanning in
    // place. Each image is also recorded in placed.databases, from which the header's database
    // list is written later.
    auto place_hs = [&](const std::vector<HsPatternDef>& patterns) -> uint64_t {
        if (patterns.empty()) return RULES_V2_OFFSET_NONE;
        hs_database_t* db = compile_hs(patterns);
        size_t size = 0;
        hs_database_size(db, &size);
        uint64_t at = out.blob(db, size, RULES_V2_ALIGN_HS);
        hs_free_database(db);
        // Changes only the copy in the file, after compilation; the offset must lie inside the
        // image. XOR makes sure that any nonzero mask really alters the byte.
        if (def.hs_patch_offset >= 0)
            out.bytes[at + static_cast<uint64_t>(def.hs_patch_offset)] ^= def.hs_patch_xor;
        placed.databases.push_back(at);
        return at;
    };
    // The call may grow the buffer before the store happens. That works because put_u64 takes an
    // offset and looks up the buffer address only when it writes.
    out.put_u64(RULES_V2_HDR_EXCLUDE_LIST_HS, place_hs(def.exclude_list));
    out.put_u64(RULES_V2_HDR_BLACK_LIST_HS, place_hs(def.black_list));

    for (const auto& f : def.functions) {
        uint64_t name = out.text(f.name);
        uint64_t detect = place_hs(f.detect), args = place_hs(f.args), script = place_hs(f.script);
        uint64_t op_name = place_hs(f.file_op_name), op_content = place_hs(f.file_op_content);
        uint64_t extra = f.extra;
        // The flags follow from the databases given and are added to the caller's bits, so a
        // function with only detect patterns gains just the detect flag.
        if (!f.detect.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_DETECT;
        if (!f.args.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_ARG;
        if (!f.script.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_SCRIPT;
        if (!f.file_op_name.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_FILE_OP_NAME;
        if (!f.file_op_content.empty()) extra |= 1ULL << RULES_V2_FN_FLAG_FILE_OP_CONTENT;
        uint64_t at = out.place(RULES_V2_FN_SIZE(f.fps.size(), f.rules.size()));
        out.put_u64(at + RULES_V2_FN_NAME, name);
        out.bytes[at + RULES_V2_FN_LETTER] = static_cast<uint8_t>(f.letter);
        out.put_u64(at + RULES_V2_FN_EXTRA, extra);
        out.put_u64(at + RULES_V2_FN_DETECT_RE_HS, detect);
        out.put_u64(at + RULES_V2_FN_ARGS_RE_HS, args);
        out.put_u64(at + RULES_V2_FN_SCRIPT_NAME_RE_HS, script);
        out.put_u64(at + RULES_V2_FN_FILE_OP_NAME_RE_HS, op_name);
        out.put_u64(at + RULES_V2_FN_FILE_OP_CONTENT_RE_HS, op_content);
        std::vector<uint64_t> fp_list, rule_list;
        // Records are shared by offset: two functions naming the same rule index point at one rule
        // record. A bad index throws.
        for (int i : f.fps) fp_list.push_back(fps.at(i));
        for (int i : f.rules) rule_list.push_back(rules.at(i));
        // The rule list begins where the false-positive list ends, so its position depends on that
        // list's length. One false positive and two rules fill five slots: fp, 0, rule, rule, 0.
        uint64_t cursor = out.put_list(at + RULES_V2_FN_FP, fp_list, RULES_V2_LIST_END_ZERO);
        out.put_list(cursor, rule_list, RULES_V2_LIST_END_ZERO);
        placed.functions.push_back(at);
    }
    // Has to wait until the last place_hs call, since each one may add an entry.
    out.put_u64(RULES_V2_HDR_HS, out.list(placed.databases, RULES_V2_LIST_END_MINUS_ONE));

    auto function_or_none = [&](int i) { return i >= 0 ? placed.functions.at(i) : RULES_V2_OFFSET_NONE; };
    out.put_u64(RULES_V2_HDR_RINIT, function_or_none(def.rinit));
    out.put_u64(RULES_V2_HDR_FOPEN, function_or_none(def.fopen));
    std::vector<uint64_t> output;
    // The same test as in the count above, so the list exactly fills the slots reserved in the
    // header.
    for (size_t i = 0; i < def.functions.size(); ++i)
        if (static_cast<int>(i) != def.rinit && static_cast<int>(i) != def.fopen)
            output.push_back(placed.functions[i]);
    out.put_list(RULES_V2_HDR_FUNCTION_OUTPUT, output, RULES_V2_LIST_END_ZERO);

    placed.bytes = std::move(out.bytes);
    return placed;
}

}  // namespace

int add_function(DatabaseDef& def, const std::string& name, char letter, uint64_t extra,
                 const std::string& detect, const std::vector<int32_t>& ids, int32_t fp_index) {
    FunctionDef f;
    f.name = name;
    f.letter = letter;
    f.extra = extra;
    // The single pattern reports id 0 and is not a prefilter.
    if (!detect.empty()) f.detect.push_back({detect, 0});
    for (int32_t id : ids) {
        // The index is taken before the rule is appended: with three rules present, two new ids
        // get indexes 3 and 4.
        f.rules.push_back(static_cast<int>(def.rules.size()));
        def.rules.push_back({id, RULES_V2_ACTION_BLOCK, 0, -1, "rule " + std::to_string(id), {}});
    }
    if (fp_index >= 0) {
        f.fps.push_back(static_cast<int>(def.fps.size()));
        def.fps.push_back({fp_index, {}});
    }
    def.functions.push_back(std::move(f));
    return static_cast<int>(def.functions.size()) - 1;
}

std::vector<uint8_t> build_rules_v2(const DatabaseDef& def) {
    return place_all(def).bytes;
}

BuiltRulesV2::BuiltRulesV2(const DatabaseDef& def) {
    Placed placed = place_all(def);
    bytes_ = std::move(placed.bytes);
    function_offsets_ = std::move(placed.functions);
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128.
    // With a 64-byte aligned base, aligned offsets in the file become equally aligned addresses.
    mapped_ = static_cast<uint8_t*>(aligned_alloc(64, (bytes_.size() + 63) / 64 * 64));
    memcpy(mapped_, bytes_.data(), bytes_.size());
    // The view is opened on mapped_, which therefore lives as long as the object. A definition
    // with a damaged header throws here; build_rules_v2 returns such bytes without checking them.
    if (rules_v2_view_open(mapped_, bytes_.size(), &file_) != kRulesV2HeaderOk)
        throw std::runtime_error("built header does not check");
    // hs_alloc_scratch enlarges an existing scratch when a database needs more, so one scratch
    // ends up fitting all of them. It serves one scan at a time.
    for (uint64_t at : placed.databases)
        if (hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(mapped_ + at), &scratch_) != HS_SUCCESS)
            throw std::runtime_error("hs_alloc_scratch refused a built database");
}

BuiltRulesV2::~BuiltRulesV2() {
    // Still null when the definition has no databases, which hs_free_scratch accepts.
    hs_free_scratch(scratch_);
    free(mapped_);
}

// The pointer is into mapped_ and is valid only while this object lives.
const uint8_t* BuiltRulesV2::function(int i) const {
    return mapped_ + function_offsets_.at(static_cast<size_t>(i));
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test_builders
