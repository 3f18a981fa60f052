/*
 * Converts nanosecond counts to and from unit text. Formatting takes the unsigned magnitude and
 * builds the text from right to left, unit first, then fraction, then whole number, so the helpers
 * insert at the front and the sign goes on last. Parsing runs left to right, turning one number
 * and its unit per pass into nanoseconds and adding them to a running total. Unsigned arithmetic
 * is needed because the most negative count has magnitude 2^63, one more than int64_t holds.
 */
#include "maintenance/common/duration.h"

#include <cstdint>
#include <limits>

namespace vexa::maint {

namespace {

// Writes the fraction of v / 10^prec without trailing zeros in front of `out`
// and returns the integer part.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
    // Stays false until the first nonzero digit from the right, which drops trailing zeros: 1500
    // with prec 3 skips two zeros, keeps 5, puts ".5" before the unit and returns 1.
    bool print = false;
    std::string frac;
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    if (print) out.insert(0, "." + frac);
    return v;
}

void prependInt(std::string& out, uint64_t v) {
    out.insert(0, std::to_string(v));
}

}  // namespace

std::string formatDuration(Duration d) {
    int64_t n = d.count();
    bool neg = n < 0;
    // Negating after the cast is defined for the minimum value too, whereas -n would overflow.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string out;
    constexpr uint64_t kSecond = 1000000000;
    if (u < kSecond) {
        if (u == 0) return "0s";
        int prec;
        if (u < 1000) {
            prec = 0;
            out = "ns";
        } else if (u < 1000000) {
            prec = 3;
            out = "\xC2\xB5s";
        } else {
            prec = 6;
            out = "ms";
        }
        u = prependFraction(out, u, prec);
        prependInt(out, u);
    } else {
        out = "s";
        u = prependFraction(out, u, 9);
        // For 90 seconds this puts 30 before the "s", and the remaining 1 becomes "1m" in front.
        prependInt(out, u % 60);
        u /= 60;
        if (u > 0) {
            out.insert(0, "m");
            prependInt(out, u % 60);
            u /= 60;
            if (u > 0) {
                out.insert(0, "h");
                prependInt(out, u);
            }
        }
    }
    if (neg) out.insert(0, "-");
    return out;
}

std::optional<Duration> parseDuration(std::string_view s) {
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return Duration(0);
    if (s.empty()) return std::nullopt;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
        uint64_t v = 0;
        size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            // Tested before multiplying so that v * 10 + 9 cannot wrap; the exact limit is tested
            // afterwards.
            if (v > (kLimit - 1) / 10) return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > kLimit) return std::nullopt;
        }
        bool pre = i > 0;
        s.remove_prefix(i);
        uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t j = 0;
            bool overflow = false;
            for (; j < s.size() && isDigit(s[j]); ++j) {
                // Digits that no longer fit in f are consumed but ignored, and scale counts only
                // the digits kept.
                if (overflow) continue;
                if (f > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
                    overflow = true;
                    continue;
                }
                f = f * 10 + static_cast<uint64_t>(s[j] - '0');
                scale *= 10;
            }
            post = j > 0;
            s.remove_prefix(j);
        }
        // Accepts "1.s" and ".5s", but not a dot without digits.
        if (!pre && !post) return std::nullopt;
        size_t u = 0;
        while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
        if (u == 0) return std::nullopt;
        std::string_view unitName = s.substr(0, u);
        s.remove_prefix(u);
        uint64_t unit;
        if (unitName == "ns")
            unit = 1;
        else if (unitName == "us" || unitName == "\xC2\xB5s" || unitName == "\xCE\xBCs")
            unit = 1000;
        else if (unitName == "ms")
            unit = 1000000;
        else if (unitName == "s")
            unit = 1000000000;
        else if (unitName == "m")
            unit = 60ull * 1000000000;
        else if (unitName == "h")
            unit = 3600ull * 1000000000;
        else
            return std::nullopt;
        if (v > kLimit / unit) return std::nullopt;
        v *= unit;
        if (f > 0) {
            // For "1.5h", f is 5 and scale is 10, so half of 3600e9 is added; the cast cuts off
            // parts below a nanosecond.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kLimit) return std::nullopt;
        }
        total += v;
        if (total > kLimit) return std::nullopt;
    }
    if (neg) return Duration(static_cast<int64_t>(0 - total));
    // A total of exactly 2^63 fits only with a minus sign.
    if (total > kLimit - 1) return std::nullopt;
    return Duration(static_cast<int64_t>(total));
}

}  // namespace vexa::maint
