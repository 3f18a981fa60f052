/*
 * Turns an in-memory rules database into one contiguous file image and puts it on disk by an
 * atomic rename. The work takes two passes. Put gives every element an offset and records it in
 * maps keyed by address or by content, then Serialize has WriteElement encode the elements one by
 * one and turn references into the recorded offsets. Placement must be complete before encoding
 * starts, because early records such as the header refer to later ones. The database has to stay
 * alive and unchanged between the passes, since the elements keep pointers into it. GenBin runs
 * both passes before it touches the file system.
 */
#include "sigforge/bin_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "formats/byte_io.h"
#include "formats/rules_v2_layout.h"
#include "sigforge/text_format.h"

namespace sigforge {
namespace {

void PutU64(std::string& out, uint64_t v) {
    char bytes[sizeof v];
    store_le_u64(bytes, v);
    out.append(bytes, sizeof bytes);
}
void PutU32(std::string& out, uint32_t v) {
    char bytes[sizeof v];
    store_le_u32(bytes, v);
    out.append(bytes, sizeof bytes);
}
// Keeps the low 32 bits, so negative values come out in two's complement: -1 is stored as the
// bytes FF FF FF FF.
void PutI32(std::string& out, int64_t v) {
    PutU32(out, static_cast<uint32_t>(v));
}

// Each field goes where the layout names it; a mismatch is a fault of this writer, never
// of its input, and must not reach a file the module maps.
void ExpectAt(const std::string& out, uint64_t offset) {
    if (out.size() != offset) throw std::logic_error(".rules.v2 writer: field out of place");
}

// Put uses this encoding for the map key and GetWordBlockOffset uses it for the lookup, so both
// must go on sharing it or placed blocks would no longer be found.
std::string WordBytes(const std::vector<uint64_t>& words) {
    std::string out;
    for (uint64_t w : words) PutU64(out, w);
    return out;
}

// Copies by range rather than as a C string, so zero bytes inside binary blocks and images
// survive.
std::string AsString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Put asks this when it sizes the header and WriteElement asks it again when it fills the list. If
// the two used different tests, the header would not match its reserved size and Serialize would
// throw.
bool IsHeaderListed(const RulesDatabase& db, const RulesDatabaseFunction* function) {
    // `rinit` and "fopen" have header fields of their own and are not repeated in the list.
    return function != db.RInit.get() && function != db.FOpen;
}

}  // namespace

// Reserves the next aligned place without encoding anything. Records, lists and images are
// registered by address, texts and blocks by content. Equal contents are placed again each time,
// and the map then holds the last copy's offset, so references to that content all lead to the
// last copy.
bool RulesDatabaseBinWriter::put(Kind kind, const void* object, std::string bytes, uint64_t alignment,
                                 uint64_t size) {
    // An empty element gets no place and no map entry, so later lookups for it return
    // RULES_V2_OFFSET_NONE.
    if (size == 0) return false;
    // Rounds up to the next multiple of the alignment: with end_ at 70 and an alignment of 64, 133
    // / 64 * 64 gives 128, and the gap from 70 to 127 is zero-filled by Serialize.
    const uint64_t offset = (end_ + alignment - 1) / alignment * alignment;
    end_ = offset + size;
    switch (kind) {
        case Kind::Text:
            texts_[bytes] = offset;
            break;
        case Kind::ByteBlock:
            byte_blocks_[bytes] = offset;
            break;
        case Kind::WordBlock:
            word_blocks_[bytes] = offset;
            break;
        default:
            objects_[object] = offset;
            break;
    }
    // The move comes last because the maps above still need the content as their key.
    elements_.push_back({kind, object, std::move(bytes), offset, size});
    return true;
}

// The order of these calls is the order of the elements in the file. The sizes passed here are
// promises: Serialize later compares each with the bytes WriteElement really produces, so a change
// to a record's encoding needs the matching size macro changed too.
void RulesDatabaseBinWriter::Put(const RulesDatabase& db) {
    db_ = &db;
    const uint64_t a = RULES_V2_ALIGN_ELEMENT;
    const uint64_t w = static_cast<uint64_t>(db.BitIndexSize);
    uint64_t listed = 0;
    // The header ends in a list of variable length, so its entries must be counted before anything
    // can be placed after it.
    for (const RulesDatabaseFunction* f : db.FunctionOutput) listed += IsHeaderListed(db, f) ? 1 : 0;
    // Placed first, while end_ is still 0, which puts the header at the start of the file.
    put(Kind::Header, &db, {}, a, RULES_V2_HDR_SIZE(listed));
    put(Kind::WordBlock, nullptr, WordBytes(db.BitIndexBitmapInit), a, RULES_V2_BITMAP_SIZE(w));
    put(Kind::ByteBlock, nullptr, AsString(db.LetterOldConv), a, db.LetterOldConv.size());
    for (const RulesDatabaseFunction* f : db.FunctionOutput) {
        put(Kind::Function, f, {}, a, RULES_V2_FN_SIZE(f->FP.size(), f->Rules.size()));
        put(Kind::Text, nullptr, f->Name, a, RULES_V2_TEXT_SIZE(f->Name.size()));
    }
    for (const RulesDatabaseRulesGroup* g : db.RulesGroupOutput) {
        put(Kind::Group, g, {}, a, RULES_V2_GROUP_SIZE(g->Name.size()));
    }
    for (const auto& fp : db.FalsePositive) {
        put(Kind::FalsePositive, fp.get(), {}, a, RULES_V2_FP_SIZE(w));
    }
    for (const auto& rule : db.Rules) {
        put(Kind::Rule, rule.get(), {}, a, RULES_V2_RULE_SIZE(w));
        put(Kind::Text, nullptr, rule->Description, a, RULES_V2_TEXT_SIZE(rule->Description.size()));
    }
    // The list is registered under the address of the database's own vector, and WriteElement
    // looks up that same address, so encoding must work on this very database object and not on a
    // copy.
    put(Kind::ExtraIndexList, &db.ExtraIndexArray, {}, a, RULES_V2_LIST_SIZE(db.ExtraIndexArray.size()));
    for (const RulesDatabaseExtraIndex* extra : db.ExtraIndexArray) {
        put(Kind::ExtraIndex, extra, {}, a, RULES_V2_EXTRA_SIZE(extra->Pcre->Pcre.size()));
        put(Kind::ByteBlock, nullptr, AsString(extra->Pcre->PcreExtra), a, extra->Pcre->PcreExtra.size());
    }
    // Only images that get a place are listed: a hole in the list would end it early.
    hs_list_.clear();
    // The filtered list is kept in a member because its length fixes the list's size here and
    // WriteElement walks it again for the entries. A function field that refers to a skipped image
    // gets RULES_V2_OFFSET_NONE.
    for (const RulesDatabaseHS* hs : db.HS) {
        if (!hs->DB.empty()) hs_list_.push_back(hs);
    }
    put(Kind::HSList, &db.HS, {}, a, RULES_V2_LIST_SIZE(hs_list_.size()));
    for (const RulesDatabaseHS* hs : hs_list_) {
        // Images have an alignment of their own so that the bytecode stays aligned within the
        // file; see InstallAlignedDatabaseAllocator.
        put(Kind::HSImage, hs, {}, RULES_V2_ALIGN_HS, hs->DB.size());
    }
}

// Optional references need no check at the call site: a null pointer and an object that was never
// placed both give the "none" offset.
uint64_t RulesDatabaseBinWriter::GetOffset(const void* object) const {
    if (object == nullptr) return RULES_V2_OFFSET_NONE;
    const auto found = objects_.find(object);
    return found == objects_.end() ? RULES_V2_OFFSET_NONE : found->second;
}

uint64_t RulesDatabaseBinWriter::GetTextOffset(const std::string& text) const {
    const auto found = texts_.find(text);
    return found == texts_.end() ? RULES_V2_OFFSET_NONE : found->second;
}

// An empty block is reported as none, in line with put, which never places one.
uint64_t RulesDatabaseBinWriter::GetByteBlockOffset(const std::vector<uint8_t>& bytes) const {
    const auto found = byte_blocks_.find(AsString(bytes));
    return found == byte_blocks_.end() || bytes.empty() ? RULES_V2_OFFSET_NONE : found->second;
}

uint64_t RulesDatabaseBinWriter::GetWordBlockOffset(const std::vector<uint64_t>& words) const {
    const auto found = word_blocks_.find(WordBytes(words));
    return found == word_blocks_.end() ? RULES_V2_OFFSET_NONE : found->second;
}

// Encodes one element, with integers in little-endian order. Each ExpectAt checks that the fields
// written so far end exactly where the next one must begin; the length of the variable tail is
// left to the size check in Serialize. References may point forwards, as the maps were completed
// by Put.
std::string RulesDatabaseBinWriter::WriteElement(const Element& e) const {
    const RulesDatabase& db = *db_;
    std::string out;
    switch (e.kind) {
        case Kind::Header:
            PutU64(out, RULES_V2_MAGIC);
            ExpectAt(out, RULES_V2_HDR_VERSION);
            PutU64(out, RULES_V2_VERSION);
            ExpectAt(out, RULES_V2_HDR_ID);
            PutI32(out, db.Id);
            ExpectAt(out, RULES_V2_HDR_BIT_INDEX_SIZE);
            PutI32(out, db.BitIndexSize);
            ExpectAt(out, RULES_V2_HDR_BIT_INDEX_EXTRA);
            PutI32(out, db.BitIndexExtra);
            ExpectAt(out, RULES_V2_HDR_RESERVED);
            PutU32(out, 0);
            ExpectAt(out, RULES_V2_HDR_BITMAP_INIT);
            PutU64(out, GetWordBlockOffset(db.BitIndexBitmapInit));
            ExpectAt(out, RULES_V2_HDR_LETTER_OLD_CONV);
            PutU64(out, GetByteBlockOffset(db.LetterOldConv));
            ExpectAt(out, RULES_V2_HDR_EXTRA_INDEX_ARRAY);
            PutU64(out, GetOffset(&db.ExtraIndexArray));
            ExpectAt(out, RULES_V2_HDR_HS);
            PutU64(out, GetOffset(&db.HS));
            ExpectAt(out, RULES_V2_HDR_EXCLUDE_LIST_HS);
            PutU64(out, GetOffset(db.ExcludeListHS));
            ExpectAt(out, RULES_V2_HDR_BLACK_LIST_HS);
            PutU64(out, GetOffset(db.BlackListHS));
            ExpectAt(out, RULES_V2_HDR_RINIT);
            PutU64(out, GetOffset(db.RInit.get()));
            ExpectAt(out, RULES_V2_HDR_FOPEN);
            PutU64(out, GetOffset(db.FOpen));
            ExpectAt(out, RULES_V2_HDR_FUNCTION_OUTPUT);
            for (const RulesDatabaseFunction* f : db.FunctionOutput) {
                if (IsHeaderListed(db, f)) PutU64(out, GetOffset(f));
            }
            PutU64(out, RULES_V2_LIST_END_ZERO);
            break;
        case Kind::Function: {
            const auto* f = static_cast<const RulesDatabaseFunction*>(e.object);
            PutU64(out, GetTextOffset(f->Name));
            ExpectAt(out, RULES_V2_FN_LETTER);
            out += static_cast<char>(f->Letter);
            ExpectAt(out, RULES_V2_FN_LETTER_PAD);
            out.append(RULES_V2_FN_LETTER_PAD_SIZE, '\0');
            ExpectAt(out, RULES_V2_FN_EXTRA);
            PutU64(out, f->Extra);
            ExpectAt(out, RULES_V2_FN_DETECT_RE_HS);
            PutU64(out, GetOffset(f->DetectReHS));
            ExpectAt(out, RULES_V2_FN_ARGS_RE_HS);
            PutU64(out, GetOffset(f->ArgsReHS));
            ExpectAt(out, RULES_V2_FN_SCRIPT_NAME_RE_HS);
            PutU64(out, GetOffset(f->ScriptNameReHS));
            ExpectAt(out, RULES_V2_FN_FILE_OP_NAME_RE_HS);
            PutU64(out, GetOffset(f->FileOpNameReHS));
            ExpectAt(out, RULES_V2_FN_FILE_OP_CONTENT_RE_HS);
            PutU64(out, GetOffset(f->FileOpContentReHS));
            ExpectAt(out, RULES_V2_FN_FP);
            // Two lists follow each other, each with its own end marker. The start of the rules
            // list depends on the number of false positives, so it has no fixed offset to check,
            // and a reader finds it by passing the first marker.
            for (const auto* fp : f->FP) PutU64(out, GetOffset(fp));
            PutU64(out, RULES_V2_LIST_END_ZERO);
            for (const auto* rule : f->Rules) PutU64(out, GetOffset(rule));
            PutU64(out, RULES_V2_LIST_END_ZERO);
            break;
        }
        case Kind::Rule: {
            const auto* r = static_cast<const RulesDatabaseRule*>(e.object);
            PutI32(out, r->Id);
            ExpectAt(out, RULES_V2_RULE_ACTION);
            PutI32(out, r->Action);
            ExpectAt(out, RULES_V2_RULE_LEVEL);
            PutI32(out, r->Level);
            ExpectAt(out, RULES_V2_RULE_RESERVED);
            PutU32(out, 0);
            ExpectAt(out, RULES_V2_RULE_GROUP);
            PutU64(out, GetOffset(r->Group));
            ExpectAt(out, RULES_V2_RULE_DESCRIPTION);
            PutU64(out, GetTextOffset(r->Description));
            ExpectAt(out, RULES_V2_RULE_BITMAP);
            // The bitmap must hold as many words as BitIndexSize implies, because Put sized the
            // record from that field and not from the vector.
            out += WordBytes(r->Bitmap);
            break;
        }
        case Kind::FalsePositive: {
            const auto* fp = static_cast<const RulesDatabaseFalsePositive*>(e.object);
            PutI32(out, fp->Index->Index);
            ExpectAt(out, RULES_V2_FP_RESERVED);
            PutU32(out, 0);
            ExpectAt(out, RULES_V2_FP_BITMAP);
            out += WordBytes(fp->Bitmap);
            break;
        }
        case Kind::Group: {
            const auto* g = static_cast<const RulesDatabaseRulesGroup*>(e.object);
            PutI32(out, g->Id);
            ExpectAt(out, RULES_V2_GROUP_APP_NAME_ID);
            PutI32(out, g->AppNameId);
            ExpectAt(out, RULES_V2_GROUP_ENABLED);
            PutI32(out, g->Enabled ? 1 : 0);
            ExpectAt(out, RULES_V2_GROUP_NAME);
            // The name is stored inside the record with a terminating zero, unlike function names
            // and rule descriptions, which are separate texts reached by offset.
            out += g->Name;
            out += '\0';
            break;
        }
        case Kind::ExtraIndex: {
            const auto* x = static_cast<const RulesDatabaseExtraIndex*>(e.object);
            PutI32(out, x->TargetIndex);
            ExpectAt(out, RULES_V2_EXTRA_RESERVED);
            PutU32(out, 0);
            ExpectAt(out, RULES_V2_EXTRA_STUDY);
            PutU64(out, GetByteBlockOffset(x->Pcre->PcreExtra));
            ExpectAt(out, RULES_V2_EXTRA_PATTERN);
            out += AsString(x->Pcre->Pcre);
            break;
        }
        case Kind::Text:
            // The terminator is not part of the stored content, so GetTextOffset can search by the
            // bare string while the reserved size must count the extra byte.
            out = e.bytes;
            out += '\0';
            break;
        case Kind::WordBlock:
        case Kind::ByteBlock:
            out = e.bytes;
            break;
        case Kind::ExtraIndexList:
            for (const auto* x : db.ExtraIndexArray) PutU64(out, GetOffset(x));
            PutU64(out, RULES_V2_LIST_END_MINUS_ONE);
            break;
        case Kind::HSList:
            for (const auto* hs : hs_list_) PutU64(out, GetOffset(hs));
            PutU64(out, RULES_V2_LIST_END_MINUS_ONE);
            break;
        case Kind::HSImage:
            out = AsString(static_cast<const RulesDatabaseHS*>(e.object)->DB);
            break;
    }
    return out;
}

std::string RulesDatabaseBinWriter::Serialize() const {
    std::string file;
    file.reserve(end_);
    for (const Element& e : elements_) {
        // Fills the alignment gap with zeros. Offsets only grow and each element has been checked
        // against its size, so this never cuts off bytes already written.
        file.resize(e.offset, '\0');
        const std::string bytes = WriteElement(e);
        if (bytes.size() != e.size)
            throw std::logic_error(".rules.v2 writer: element size differs from its place");
        file += bytes;
    }
    return file;
}

// The layout is finished before the temporary file is created, so a logic_error thrown by the
// writer leaves nothing behind on disk.
std::pair<uint64_t, MaybeError> GenBin(const RulesDatabase& db, const std::string& path) {
    RulesDatabaseBinWriter writer;
    writer.Put(db);
    const std::string content = writer.Serialize();

    // The temporary name extends the target path, which keeps both in one directory: rename
    // replaces a file atomically only within one file system. mkostemp overwrites the six X
    // characters in place, so temp then holds the real name for the later unlink and rename.
    std::string temp = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return {0, Error{"open " + path + ": " + SystemReason(errno), std::nullopt}};
    // The file is mapped by PHP processes of other users: the usual 0666 less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);

    // For failures while fd is still open. The error number is passed in by value because close
    // and unlink may change errno before the message is built.
    auto fail = [&](const char* op, int error_number, uint64_t written) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::pair<uint64_t, MaybeError>{
            written, Error{std::string(op) + " " + path + ": " + SystemReason(error_number), std::nullopt}};
    };
    uint64_t written = 0;
    while (written < content.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from the count reached; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno, written);
        }
        written += static_cast<uint64_t>(n);
    }
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // a file with missing data.
    if (::fsync(fd) != 0) return fail("sync", errno, written);
    // Does not use fail, which would close the descriptor a second time; after a failed close its
    // number may already belong to another file.
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        return {written, Error{"close " + path + ": " + SystemReason(saved), std::nullopt}};
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        return {written, Error{"rename " + path + ": " + SystemReason(saved), std::nullopt}};
    }
    // Make the rename itself durable.
    const size_t slash = path.rfind('/');
    // "rules/a" gives "rules", "/a" gives "/" and a bare "a" gives ".".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here on the new file is already in place, so a directory that cannot be opened or
    // synced does not turn the result into an error.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {written, std::nullopt};
}

}  // namespace sigforge
