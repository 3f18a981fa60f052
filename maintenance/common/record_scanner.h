// Reads a file record by record with a splitter function, holding at most
// 64 KiB per record: a longer record ends the reading with an error, so one
// runaway line cannot make the tools read a whole log into memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "maintenance/common/error.h"

namespace vexa::maint {

inline constexpr size_t kMaxRecordSize = 64 * 1024;

struct SplitResult {
    size_t advance = 0;                      // bytes to consume
    std::optional<std::string_view> record;  // a record, when one is complete
    Error err;
};

// Given the unread data and whether the input has ended; asks for more data by
// returning neither an advance nor a record.
using SplitFunc = std::function<SplitResult(std::string_view data, bool atEnd)>;

// Lines without their "\n" (and a "\r" before it); the last line needs no line end.
SplitResult splitLines(std::string_view data, bool atEnd);

// The error text of a record that does not fit.
inline constexpr char kRecordTooLong[] = "bufio.Scanner: token too long";

class RecordScanner {
  public:
    // Reads from an open descriptor, which the scanner does not close.
    RecordScanner(int fd, SplitFunc split, size_t maxRecord = kMaxRecordSize);
    // Scans a text held in memory.
    RecordScanner(std::string_view text, SplitFunc split, size_t maxRecord = kMaxRecordSize);

    bool scan();
    std::string_view record() const { return record_; }
    // The reading error, if any (none at a normal end).
    Error err() const { return err_; }

  private:
    bool fill();

    int fd_ = -1;
    std::string_view source_;  // the text when scanning memory
    SplitFunc split_;
    size_t max_;
    std::string buf_;
    size_t start_ = 0;
    bool atEnd_ = false;
    bool done_ = false;
    std::string_view record_;
    Error err_;
};

}  // namespace vexa::maint
