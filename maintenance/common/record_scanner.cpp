/*
 * Cuts a descriptor's or a text's contents into records held in one bounded buffer. scan() offers
 * the unread part of the buffer to the splitter and calls fill() for more input whenever the
 * splitter can do nothing with it. After the end of input or an error, scan() keeps returning
 * false, and err() tells the two apart.
 */
#include "maintenance/common/record_scanner.h"

#include <unistd.h>

#include <cerrno>

namespace vexa::maint {

// For "a\r\nb", the first call consumes 3 bytes and yields "a"; "b" is held back until the input
// has ended. An empty line is an empty record, but a final newline adds no extra one.
SplitResult splitLines(std::string_view data, bool atEnd) {
    if (atEnd && data.empty()) return {};
    auto dropCR = [](std::string_view s) {
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        return s;
    };
    if (size_t nl = data.find('\n'); nl != std::string_view::npos)
        return {nl + 1, dropCR(data.substr(0, nl)), {}};
    if (atEnd) return {data.size(), dropCR(data), {}};
    return {};
}

RecordScanner::RecordScanner(int fd, SplitFunc split, size_t maxRecord)
    : fd_(fd), split_(std::move(split)), max_(maxRecord) {}

RecordScanner::RecordScanner(std::string_view text, SplitFunc split, size_t maxRecord)
    : source_(text), split_(std::move(split)), max_(maxRecord) {}

bool RecordScanner::fill() {
    // Dropping the consumed bytes first makes room, so the limit applies to the unread part alone.
    // At the default limit, a line of 65535 bytes plus its newline just fits.
    if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    // The buffer never grows past the record limit: a record that does not fit is refused.
    if (buf_.size() >= max_) {
        err_ = Error::make(kRecordTooLong);
        return false;
    }
    // At least 1 byte is asked for here, so a count of 0 below can only mean the end of the input.
    size_t want = std::min<size_t>(max_ - buf_.size(), 4096);
    if (fd_ < 0) {
        // Text in memory is read in the same steps, so the same limit applies.
        size_t n = std::min(want, source_.size());
        buf_.append(source_.substr(0, n));
        source_.remove_prefix(n);
        if (n == 0) atEnd_ = true;
        return true;
    }
    size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n;
    do {
        n = ::read(fd_, buf_.data() + old, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Takes back the bytes added for the read, so the buffer holds only real input.
        buf_.resize(old);
        err_ = Error::make("read: " + errnoText(errno));
        return false;
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) atEnd_ = true;
    return true;
}

bool RecordScanner::scan() {
    if (done_) return false;
    for (;;) {
        std::string_view data(buf_.data() + start_, buf_.size() - start_);
        if (!data.empty() || atEnd_) {
            SplitResult r = split_(data, atEnd_);
            if (r.err) {
                err_ = r.err;
                done_ = true;
                return false;
            }
            if (r.advance > data.size()) {
                err_ = Error::make("record splitter advanced past its input");
                done_ = true;
                return false;
            }
            start_ += r.advance;
            if (r.record) {
                // The record points into the buffer, which fill() shifts and may reallocate, so
                // callers must copy it if they need it after the next scan().
                record_ = *r.record;
                return true;
            }
            // At the end of input, a splitter that neither advances nor yields a record has
            // nothing left to give. One that advanced without a record has skipped data and is
            // asked again.
            if (atEnd_ && r.advance == 0) {
                done_ = true;
                return false;
            }
            if (r.advance > 0) continue;
        }
        if (!fill()) {
            done_ = true;
            return false;
        }
    }
}

}  // namespace vexa::maint
