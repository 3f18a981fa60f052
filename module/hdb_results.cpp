// Results that the module reports for hash-database hits and misses.
#include "module/hdb_results.h"

namespace {

constexpr unsigned kHitCodeBase = 3840;
constexpr uint32_t kRuleBlackHash = 77776;
constexpr uint32_t kRuleGreyHashBase = 78000;
constexpr uint32_t kRuleEf1Hash = 66667;
constexpr uint32_t kRuleBlackUrlHash = 77779;

// Fills everything but sub_id and description, which the callers set afterwards. Internal results
// only ask for logging, the others for blocking.
void set_recognizer(RecognizerResult* r, int internal) {
    r->found = 1;
    if (internal) {
        r->recognizer_id = kRecognizerInternal;
        r->flag = kActionLog;
        r->recognizer_name = kInternalRecognizerName;
    } else {
        r->recognizer_id = kRecognizerCommon;
        r->flag = kActionBlock;
        r->recognizer_name = kCommonRecognizerName;
    }
}

}  // namespace

void hdb_result_open_write(RecognizerResult* r) {
    set_recognizer(r, 1);
    r->sub_id = 0;
    r->description = "Report open_write or exec function";
}

void hdb_result_hash(RecognizerResult* r, unsigned hit_code, int internal) {
    set_recognizer(r, internal);
    // The base 3840 is 0xf00, so the low byte of a hit code is the bit number: flags 0x8 give
    // 3843, bit 3 and sub_id 78003. Code 0, meaning no flags, would also land in the black branch,
    // so the caller must rule it out first.
    unsigned bit = hit_code & 0xff;
    if (bit == 0) {
        r->sub_id = kRuleBlackHash;
        r->description = "Report black hash triggering";
    } else {
        r->sub_id = kRuleGreyHashBase + bit;
        r->description = "Report grey hash triggering";
    }
}

void hdb_result_ef1(RecognizerResult* r, int internal) {
    set_recognizer(r, internal);
    r->sub_id = kRuleEf1Hash;
    r->description = "Report ef1 hash triggering";
}

void hdb_result_black_url(RecognizerResult* r) {
    set_recognizer(r, 1);
    r->sub_id = kRuleBlackUrlHash;
    r->description = "Report black URL hash triggering";
}

unsigned hdb_hit_code(uint32_t flags) {
    // __builtin_ctz is undefined for 0, so this test has to come first.
    if (flags == 0) return 0;
    // The lowest bit wins over higher ones: flags 0x6 give 3841, and any flags with bit 0 set give
    // 3840, the black code.
    return kHitCodeBase + static_cast<unsigned>(__builtin_ctz(flags));
}
