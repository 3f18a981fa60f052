/*
 * Builds the link with one bounded snprintf and hands back either the whole text or an empty one.
 */
#include "module/documentation_link.h"

#include <cstdio>

size_t documentation_link(const char* host, char* out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    out[0] = '\0';
    if (host == nullptr || host[0] == '\0') return 0;
    int n = snprintf(out, size, "https://%s%s", host, kDocumentationLinkPath);
    // n leaves out the terminator, so n equal to size is already a cut link.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        // A cut link would send the reader somewhere else.
        out[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n);
}
