/* Preloaded into the compiler by a test: Hyperscan reports a machine it cannot run on. */
#include <hs/hs.h>

hs_error_t HS_CDECL hs_valid_platform(void) {
    return HS_ARCH_ERROR;
}
