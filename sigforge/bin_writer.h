// Lays the rules database out as the `.rules.v2` file and writes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sigforge/error.h"
#include "sigforge/rules_database.h"

namespace sigforge {

class RulesDatabaseBinWriter {
  public:
    // Places the header and, in file order, everything it owns.
    void Put(const RulesDatabase& db);

    // The offset of a placed record, image or list; none (-1) when it was never placed.
    uint64_t GetOffset(const void* object) const;
    uint64_t GetTextOffset(const std::string& text) const;
    uint64_t GetByteBlockOffset(const std::vector<uint8_t>& bytes) const;
    uint64_t GetWordBlockOffset(const std::vector<uint64_t>& words) const;

    // The whole file: every placed element at its offset, zero bytes between.
    std::string Serialize() const;

    uint64_t End() const { return end_; }

  private:
    enum class Kind {
        Header,
        Function,
        Rule,
        FalsePositive,
        Group,
        ExtraIndex,
        Text,
        WordBlock,
        ByteBlock,
        ExtraIndexList,
        HSList,
        HSImage
    };
    struct Element {
        Kind kind;
        const void* object;  // the record, image or list
        std::string bytes;   // texts and blocks: their content
        uint64_t offset;
        uint64_t size;
    };

    bool put(Kind kind, const void* object, std::string bytes, uint64_t alignment, uint64_t size);
    std::string WriteElement(const Element& element) const;

    const RulesDatabase* db_ = nullptr;
    uint64_t end_ = 0;
    std::vector<Element> elements_;
    std::map<const void*, uint64_t> objects_;
    std::map<std::string, uint64_t> texts_;
    std::map<std::string, uint64_t> byte_blocks_;
    std::map<std::string, uint64_t> word_blocks_;
    std::vector<const RulesDatabaseHS*> hs_list_;  // the images actually placed
};

// Writes the file at `path`: to a temporary file beside it, synced, then renamed over
// it, so processes that map the old file never see a partial one. On an error the old
// file stays and the temporary one is removed. Returns the bytes written.
std::pair<uint64_t, MaybeError> GenBin(const RulesDatabase& db, const std::string& path);

}  // namespace sigforge
