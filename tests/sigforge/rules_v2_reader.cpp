/*
 * Maps a rules file read-only, walks it from the header outwards and turns its records into plain
 * views, collecting broken layout rules as texts. The constructor drives the walk: bit sets and
 * image lists come first, because functions, and the rules and false positives reached through
 * them, are checked against them. Records are keyed by file offset, so a shared one is read once.
 * The reads also raise a common mark of covered bytes, which must finish at the file size. Scan
 * and Confirm then run Hyperscan and PCRE directly on the mapped bytes, and so need a file that
 * loaded without problems.
 */
#include "tests/sigforge/rules_v2_reader.h"

#include <fcntl.h>
#include <hs/hs.h>
#include <pcre.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "formats/byte_io.h"
#include "formats/rules_v2_layout.h"

namespace sigforge::testing {

// Two different values both mean "no offset", so callers must use this test instead of comparing
// with one of them.
bool IsNone(uint64_t offset) {
    return offset == RULES_V2_OFFSET_NONE || offset == RULES_V2_OFFSET_NONE_ALT;
}

// Damage that would make later reads meaningless ends the constructor early, leaving the remaining
// views empty. Other faults are noted and the walk goes on, so one run can report several.
RulesV2File::RulesV2File(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        Problem("cannot open " + path);
        return;
    }
    // Zeroed first, so if fstat fails the size is 0 and the file is reported as too small.
    struct stat st {};
    ::fstat(fd, &st);
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ > 0) {
        // A mapping starts on a page boundary, so an offset aligned in the file is equally aligned
        // in memory, which in-place scanning relies on. The mapping stays valid after the
        // descriptor is closed.
        void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) base_ = static_cast<const uint8_t*>(map);
    }
    ::close(fd);
    // The extra 8 bytes are the first entry of the function list, so the fixed header fields read
    // below are all within the file.
    if (base_ == nullptr || size_ < RULES_V2_HDR_FUNCTION_OUTPUT + 8) {
        Problem("file too small to hold a header");
        return;
    }
    if (U64(RULES_V2_HDR_MAGIC) != RULES_V2_MAGIC) Problem("bad magic");
    if (U64(RULES_V2_HDR_VERSION) != RULES_V2_VERSION) Problem("bad version");
    id = I32(RULES_V2_HDR_ID);
    words = I32(RULES_V2_HDR_BIT_INDEX_SIZE);
    extra = I32(RULES_V2_HDR_BIT_INDEX_EXTRA);
    if (extra < static_cast<int32_t>(RULES_V2_BIT_EXTRA_MIN)) Problem("E below 16");
    // W is the number of 64-bit words needed for E bits: E = 64 gives 127 / 64 = 1, and E = 65
    // gives 128 / 64 = 2. A wrong W ends the walk, because it sets the length of every bit set
    // read later.
    if (words < 1 || static_cast<uint64_t>(words) != RULES_V2_WORDS_FOR_BITS(static_cast<uint64_t>(extra))) {
        Problem("W is not (E+63)/64");
        return;
    }
    if (I32(RULES_V2_HDR_RESERVED) != 0) Problem("header reserved field not zero");

    // Header function list, then the fixed fields.
    uint64_t pos = RULES_V2_HDR_FUNCTION_OUTPUT;
    for (;;) {
        if (!InFile(pos, 8)) {
            Problem("header function list runs off the file");
            return;
        }
        const uint64_t off = U64(pos);
        pos += 8;
        // Offset 0 is the header itself and can never be a record, which leaves 0 free to end this
        // list.
        if (off == RULES_V2_LIST_END_ZERO) break;
        listed_functions.push_back(off);
    }
    Cover(0, pos);

    const uint64_t init = U64(RULES_V2_HDR_BITMAP_INIT);
    initial_bits = Bits(init, "initial bit set");
    for (unsigned bit : {1u, 8u, 9u, 12u}) {
        if (!initial_bits.count(bit)) Problem("initial bit " + std::to_string(bit) + " not set");
    }
    const uint64_t letters = U64(RULES_V2_HDR_LETTER_OLD_CONV);
    if (!InFile(letters, RULES_V2_LETTER_TABLE_SIZE) || letters % RULES_V2_ALIGN_ELEMENT != 0) {
        Problem("letter table out of file or misaligned");
    } else {
        letter_table.assign(base_ + letters, base_ + letters + RULES_V2_LETTER_TABLE_SIZE);
        Cover(letters, RULES_V2_LETTER_TABLE_SIZE);
    }

    // Hyperscan list first: function records refer to its images.
    const uint64_t hs_list = U64(RULES_V2_HDR_HS);
    if (hs_list % RULES_V2_ALIGN_ELEMENT != 0) Problem("HS list misaligned");
    // This list ends with its minus-one mark, not with 0. The end mark is tested before IsNone so
    // that it is not reported as a none entry, and the bounds check stops a list that has no end.
    for (uint64_t p = hs_list;; p += 8) {
        if (!InFile(p, 8)) {
            Problem("HS list runs off the file");
            break;
        }
        const uint64_t off = U64(p);
        if (off == RULES_V2_LIST_END_MINUS_ONE) {
            Cover(hs_list, p + 8 - hs_list);
            break;
        }
        if (IsNone(off)) {
            Problem("HS list holds a none entry before its end");
            continue;
        }
        images.push_back(off);
        image_set_.insert(off);
        CheckImage(off, "HS list image");
    }

    exclude_hs = U64(RULES_V2_HDR_EXCLUDE_LIST_HS);
    black_hs = U64(RULES_V2_HDR_BLACK_LIST_HS);
    for (uint64_t image : {exclude_hs, black_hs}) {
        // The scanners for the two lists must be among the images already checked, since
        // CheckImage runs only on entries of the Hyperscan list.
        if (!IsNone(image) && !image_set_.count(image)) Problem("list image not in HS list");
    }

    const uint64_t extra_list = U64(RULES_V2_HDR_EXTRA_INDEX_ARRAY);
    if (extra_list % RULES_V2_ALIGN_ELEMENT != 0) Problem("extra-index list misaligned");
    for (uint64_t p = extra_list;; p += 8) {
        if (!InFile(p, 8)) {
            Problem("extra-index list runs off the file");
            break;
        }
        const uint64_t off = U64(p);
        if (off == RULES_V2_LIST_END_MINUS_ONE) {
            Cover(extra_list, p + 8 - extra_list);
            break;
        }
        ExtraIndexView view;
        view.offset = off;
        // The 8 bytes beyond the fixed part are the start of the compiled pattern: its magic
        // number and its size, both read below.
        if (off % RULES_V2_ALIGN_ELEMENT != 0 || !InFile(off, RULES_V2_EXTRA_FIXED_SIZE + 8)) {
            Problem("extra-index record out of file or misaligned");
            break;
        }
        view.target = I32(off + RULES_V2_EXTRA_TARGET_INDEX);
        // Targets are real condition bits and so lie below E. Ids from E upwards name places in
        // this list instead.
        if (view.target < 0 || view.target >= extra) Problem("extra-index target not below E");
        if (I32(off + RULES_V2_EXTRA_RESERVED) != 0) Problem("extra-index reserved field not zero");
        const uint64_t pattern = off + RULES_V2_EXTRA_PATTERN;
        const uint32_t magic = load_le_u32(base_ + pattern);
        const uint32_t size = load_le_u32(base_ + pattern + 4);
        // The stated size is checked against the file before PCRE is given the pointer, as PCRE
        // itself knows nothing of the file's end.
        if (magic != 0x50435245u || !InFile(pattern, size)) {
            Problem("extra-index pattern is not a compiled PCRE pattern inside the file");
        } else {
            size_t info_size = 0;
            // PCRE's own idea of the pattern's size must equal the stored one, otherwise the
            // pattern was cut short or badly copied.
            if (pcre_fullinfo(reinterpret_cast<const pcre*>(base_ + pattern), nullptr, PCRE_INFO_SIZE,
                              &info_size) != 0 ||
                info_size != size) {
                Problem("extra-index pattern size disagrees with PCRE");
            }
            view.pattern_size = size;
            Cover(off, RULES_V2_EXTRA_FIXED_SIZE + size);
        }
        view.study = U64(off + RULES_V2_EXTRA_STUDY);
        // Study data is optional. When present, its first four bytes give its total size, so those
        // are checked before the rest.
        if (!IsNone(view.study)) {
            uint32_t study_size = 0;
            if (view.study % RULES_V2_ALIGN_ELEMENT != 0 || !InFile(view.study, 4)) {
                Problem("study data out of file or misaligned");
            } else {
                study_size = load_le_u32(base_ + view.study);
                if (!InFile(view.study, study_size)) Problem("study data runs off the file");
                view.study_size = study_size;
                Cover(view.study, study_size);
            }
        }
        // The view is added even when its pattern or study data was faulty, so that place k in
        // this vector still corresponds to scan id E + k.
        extra_indexes.push_back(view);
    }

    // Functions are read only now because their checks use the image set, the initial bits and E.
    for (uint64_t off : listed_functions) ReadFunction(off);
    rinit = U64(RULES_V2_HDR_RINIT);
    fopen = U64(RULES_V2_HDR_FOPEN);
    for (uint64_t off : {rinit, fopen}) {
        if (IsNone(off)) continue;
        for (uint64_t listed : listed_functions) {
            if (listed == off) Problem("rinit or fopen repeated in the function list");
        }
        ReadFunction(off);
    }
    // The count test is needed because ReadFunction stores nothing for a record that is misaligned
    // or outside the file, and at() would throw.
    if (!IsNone(rinit) && functions.count(rinit) && functions.at(rinit).name != RULES_V2_RINIT_NAME) {
        Problem("RInit record is not named rinit");
    }
    if (!IsNone(fopen) && functions.count(fopen) && functions.at(fopen).name != RULES_V2_FOPEN_NAME) {
        Problem("FOpen record is not named fopen");
    }
    // Bytes after the last element are caught here. Gaps between elements, such as alignment
    // padding, do not affect the mark.
    if (covered_end_ != size_) Problem("file does not end at its last element");
}

RulesV2File::~RulesV2File() {
    if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), size_);
}

// Written as a subtraction because offset + size could wrap around for a damaged offset. In a file
// of 100 bytes, 8 bytes at 96 fail since 8 > 100 - 96, and the first test keeps the subtraction
// from going below zero.
bool RulesV2File::InFile(uint64_t offset, uint64_t size) const {
    return offset <= size_ && size <= size_ - offset;
}

// A read outside the file gives the none value, so callers that test with IsNone treat it as
// absent.
uint64_t RulesV2File::U64(uint64_t offset) const {
    if (!InFile(offset, 8)) return RULES_V2_OFFSET_NONE;
    return load_le_u64(base_ + offset);
}

// A read outside the file gives 0, which also passes the checks for reserved zero fields, so
// callers check the record's bounds first.
int32_t RulesV2File::I32(uint64_t offset) const {
    if (!InFile(offset, 4)) return 0;
    return load_le_i32(base_ + offset);
}

// Keeps only the furthest end seen, so elements may be covered in any order and more than once: 0
// to 40 followed by 16 to 24 leaves the mark at 40.
void RulesV2File::Cover(uint64_t offset, uint64_t size) {
    if (offset + size > covered_end_) covered_end_ = offset + size;
}

std::string RulesV2File::Text(uint64_t offset, const char* what) {
    if (IsNone(offset) || offset % RULES_V2_ALIGN_ELEMENT != 0 || !InFile(offset, 1)) {
        Problem(std::string(what) + ": text offset none, misaligned or outside the file");
        return {};
    }
    // The search stops at the end of the file, so a text that lost its terminator is reported and
    // not read past the mapping.
    const void* nul = std::memchr(base_ + offset, 0, size_ - offset);
    if (nul == nullptr) {
        Problem(std::string(what) + ": text without NUL");
        return {};
    }
    const auto len = static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - (base_ + offset));
    Cover(offset, len + 1);
    return std::string(reinterpret_cast<const char*>(base_ + offset), len);
}

// Turns W little-endian words into bit numbers: bit 3 of word 1 becomes 1 * 64 + 3 = 67. A bad
// offset gives an empty set and a problem.
std::set<unsigned> RulesV2File::Bits(uint64_t offset, const char* what) {
    std::set<unsigned> bits;
    const uint64_t size = 8 * static_cast<uint64_t>(words);
    if (offset % 8 != 0 || !InFile(offset, size)) {
        Problem(std::string(what) + ": bit set misaligned or outside the file");
        return bits;
    }
    for (uint64_t w = 0; w < static_cast<uint64_t>(words); ++w) {
        const uint64_t word = U64(offset + 8 * w);
        for (unsigned b = 0; b < 64; ++b) {
            if (word & (1ULL << b)) bits.insert(static_cast<unsigned>(w * 64 + b));
        }
    }
    // The last word usually has spare room above E, and those bits must be clear. With E = 16 and
    // one word, bits 16 to 63 may not be set.
    for (unsigned bit : bits) {
        if (bit >= static_cast<unsigned>(extra)) Problem(std::string(what) + ": bit not below E");
    }
    Cover(offset, size);
    return bits;
}

void RulesV2File::CheckImage(uint64_t offset, const char* what) {
    if (offset % RULES_V2_ALIGN_HS != 0 || !InFile(offset, 8)) {
        Problem(std::string(what) + ": image misaligned or outside the file");
        return;
    }
    size_t size = 0;
    if (hs_database_size(reinterpret_cast<const hs_database_t*>(base_ + offset), &size) != HS_SUCCESS ||
        !InFile(offset, size)) {
        Problem(std::string(what) + ": not a Hyperscan database inside the file");
        return;
    }
    // Hyperscan's database header holds the offset of its bytecode at byte 36; the
    // bytecode must sit on a 64-byte boundary of the mapping for an in-place scan.
    const uint32_t bytecode = load_le_u32(base_ + offset + 36);
    // The stored value is relative to the image, so the sum is what must be a multiple of 64: an
    // image at 128 with bytecode at 64 gives 192, which passes.
    if ((offset + bytecode) % RULES_V2_ALIGN_HS != 0) {
        Problem(std::string(what) + ": bytecode not on a 64-byte boundary");
    }
    Cover(offset, size);
}

void RulesV2File::ReadFunction(uint64_t off) {
    // The map doubles as a record of what has been read, so a function reached by several routes
    // is parsed and reported once.
    if (functions.count(off)) return;
    FunctionView f;
    f.offset = off;
    // The size with both lists empty is the least a record can have. Longer lists are bounded
    // entry by entry below.
    if (off % RULES_V2_ALIGN_ELEMENT != 0 || !InFile(off, RULES_V2_FN_SIZE(0, 0))) {
        Problem("function record misaligned or outside the file");
        return;
    }
    f.name = Text(U64(off + RULES_V2_FN_NAME), "function name");
    f.letter = base_[off + RULES_V2_FN_LETTER];
    for (unsigned k = 0; k < RULES_V2_FN_LETTER_PAD_SIZE; ++k) {
        if (base_[off + RULES_V2_FN_LETTER_PAD + k] != 0) Problem("function padding not zero");
    }
    f.extra = U64(off + RULES_V2_FN_EXTRA);
    f.detect = U64(off + RULES_V2_FN_DETECT_RE_HS);
    f.args = U64(off + RULES_V2_FN_ARGS_RE_HS);
    f.script = U64(off + RULES_V2_FN_SCRIPT_NAME_RE_HS);
    f.op_name = U64(off + RULES_V2_FN_FILE_OP_NAME_RE_HS);
    f.op_content = U64(off + RULES_V2_FN_FILE_OP_CONTENT_RE_HS);
    const uint64_t images[] = {f.detect, f.args, f.script, f.op_name, f.op_content};
    const unsigned flags[] = {RULES_V2_FN_FLAG_DETECT, RULES_V2_FN_FLAG_ARG, RULES_V2_FN_FLAG_SCRIPT,
                              RULES_V2_FN_FLAG_FILE_OP_NAME, RULES_V2_FN_FLAG_FILE_OP_CONTENT};
    for (int k = 0; k < 5; ++k) {
        if (!IsNone(images[k]) && !image_set_.count(images[k])) Problem(f.name + ": image not in HS list");
        // The flag must be set exactly when the image exists. Both sides are 0 or 1, so equality
        // means a contradiction: no image yet a flag, or an image without one.
        if (IsNone(images[k]) == ((f.extra >> flags[k]) & 1)) Problem(f.name + ": image flag disagrees");
    }
    // The false-positive list and the rule list lie back to back, each ended by 0. The lambda
    // advances the shared position, so the second call starts right after the first list's end,
    // and the two calls must stay in this order.
    uint64_t pos = off + RULES_V2_FN_FP;
    auto read_list = [&](std::vector<uint64_t>& list) {
        for (;;) {
            if (!InFile(pos, 8)) {
                Problem(f.name + ": list runs off the file");
                return;
            }
            const uint64_t entry = U64(pos);
            pos += 8;
            if (entry == RULES_V2_LIST_END_ZERO) return;
            list.push_back(entry);
        }
    };
    read_list(f.fps);
    read_list(f.rules);
    // The final position includes both end marks, so this covers the whole record, fixed part and
    // lists.
    Cover(off, pos - off);
    for (uint64_t fp : f.fps) ReadFalsePositive(fp);
    for (uint64_t rule : f.rules) ReadRule(rule);
    functions[off] = std::move(f);
}

void RulesV2File::ReadRule(uint64_t off) {
    if (rules.count(off)) return;
    RuleView r;
    r.offset = off;
    if (off % RULES_V2_ALIGN_ELEMENT != 0 || !InFile(off, RULES_V2_RULE_FIXED_SIZE)) {
        Problem("rule record misaligned or outside the file");
        return;
    }
    r.id = I32(off + RULES_V2_RULE_ID);
    r.action = I32(off + RULES_V2_RULE_ACTION);
    r.level = I32(off + RULES_V2_RULE_LEVEL);
    if (I32(off + RULES_V2_RULE_RESERVED) != 0) Problem("rule reserved field not zero");
    r.group = U64(off + RULES_V2_RULE_GROUP);
    r.description_offset = U64(off + RULES_V2_RULE_DESCRIPTION);
    r.description = Text(r.description_offset, "rule description");
    r.bits = Bits(off + RULES_V2_RULE_BITMAP, "rule bit set");
    Cover(off, RULES_V2_RULE_FIXED_SIZE);
    // A rule may have no group, and rules can share one, so the group is read only when its offset
    // is new. The name follows the fixed part directly, which is why at least one more byte is
    // required for its terminator.
    if (!IsNone(r.group) && !groups.count(r.group)) {
        if (r.group % RULES_V2_ALIGN_ELEMENT != 0 || !InFile(r.group, RULES_V2_GROUP_FIXED_SIZE + 1)) {
            Problem("group record misaligned or outside the file");
        } else {
            GroupView g;
            g.id = I32(r.group + RULES_V2_GROUP_ID);
            g.app_name_id = I32(r.group + RULES_V2_GROUP_APP_NAME_ID);
            g.enabled = I32(r.group + RULES_V2_GROUP_ENABLED);
            const uint64_t name = r.group + RULES_V2_GROUP_NAME;
            const void* nul = std::memchr(base_ + name, 0, size_ - name);
            if (nul == nullptr)
                Problem("group name without NUL");
            else
                g.name.assign(reinterpret_cast<const char*>(base_ + name), static_cast<const char*>(nul));
            Cover(r.group, RULES_V2_GROUP_FIXED_SIZE + g.name.size() + 1);
            groups[r.group] = g;
        }
    }
    rules[off] = r;
}

void RulesV2File::ReadFalsePositive(uint64_t off) {
    if (fps.count(off)) return;
    FalsePositiveView fp;
    fp.offset = off;
    if (off % RULES_V2_ALIGN_ELEMENT != 0 || !InFile(off, RULES_V2_FP_FIXED_SIZE)) {
        Problem("false-positive record misaligned or outside the file");
        return;
    }
    fp.index = I32(off + RULES_V2_FP_INDEX);
    // Bits below 16 are not open to false positives, and E is the upper limit as for other
    // condition bits.
    if (fp.index < 16 || fp.index >= extra) Problem("false-positive bit out of range");
    // A negative index becomes a huge unsigned number that is not in the set, so it is reported
    // here as well.
    if (!initial_bits.count(static_cast<unsigned>(fp.index)))
        Problem("false-positive bit does not start set");
    fp.bits = Bits(off + RULES_V2_FP_BITMAP, "false-positive bit set");
    Cover(off, RULES_V2_FP_FIXED_SIZE);
    fps[off] = fp;
}

// The pointer refers to the entry inside the map, so it lives only as long as this object. A
// missing name gives nullptr, and when two records have the same name the first one met is
// returned.
const FunctionView* RulesV2File::Function(const std::string& name) const {
    for (const auto& [off, f] : functions) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

const RuleView* RulesV2File::Rule(int32_t rule_id) const {
    for (const auto& [off, r] : rules) {
        if (r.id == rule_id) return &r;
    }
    return nullptr;
}

namespace {
// Returning 0 tells Hyperscan to go on, so all matching ids are gathered. An expression may report
// several end positions, which the set reduces to one id.
int CollectId(unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) {
    static_cast<std::set<unsigned>*>(ctx)->insert(id);
    return 0;
}
}  // namespace

// Runs the database where it lies in the mapping, without copying it. The caller must pass the
// offset of a checked image, not a none value.
std::set<unsigned> RulesV2File::Scan(uint64_t image, std::string_view input) const {
    std::set<unsigned> ids;
    const auto* db = reinterpret_cast<const hs_database_t*>(base_ + image);
    hs_scratch_t* scratch = nullptr;
    if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
        ids.insert(~0u);  // marks a failed scratch allocation
        return ids;
    }
    if (hs_scan(db, input.data(), static_cast<unsigned>(input.size()), 0, scratch, CollectId, &ids) !=
        HS_SUCCESS) {
        // A second marker, one below that for a failed allocation. Both are far above real ids, so
        // a test comparing exact sets or upper bounds fails instead of mistaking an error for no
        // match.
        ids.insert(~0u - 1);
    }
    hs_free_scratch(scratch);
    return ids;
}

// Checks a candidate from Scan against extra index k with PCRE, again on the mapped bytes. An
// invalid k throws from at().
bool RulesV2File::Confirm(size_t k, std::string_view input) const {
    const ExtraIndexView& view = extra_indexes.at(k);
    const auto* code = reinterpret_cast<const pcre*>(base_ + view.offset + RULES_V2_EXTRA_PATTERN);
    pcre_extra extra_data{};
    pcre_extra* extra_ptr = nullptr;
    // Without study data the extra pointer stays null, which pcre_exec accepts.
    if (!IsNone(view.study)) {
        extra_data.flags = PCRE_EXTRA_STUDY_DATA;
        extra_data.study_data = const_cast<uint8_t*>(base_ + view.study);
        extra_ptr = &extra_data;
    }
    // PCRE uses the vector in thirds: 20 ints hold up to ten start and end pairs, and the last 10
    // are its workspace.
    int ovector[30];
    // The result is 0 when a match has more groups than the vector can hold, so 0 counts as a
    // match and only negative codes, no match or an error, give false. PCRE_ANCHORED allows a
    // match at position 0 only, so an expression meant to match further on must itself account for
    // the text before it.
    return pcre_exec(code, extra_ptr, input.data(), static_cast<int>(input.size()), 0,
                     PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30) >= 0;
}

}  // namespace sigforge::testing
