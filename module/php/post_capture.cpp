// The SAPI's POST reader, replaced to keep the first chunk of each request body as text
// for the request's events.
#include "module/php/post_capture.h"

#include <cstring>

#include "module/module_settings.h"
#include "module/php/event_writer.h"
#include "module/php/php_compat.h"

namespace {

size_t (*g_saved_read_post)(char* buffer, size_t count) = nullptr;

}  // namespace

// The first chunk that leaves text in the buffer is kept; a non-empty buffer makes later calls
// pass straight through. The saved reader's count is returned unchanged on every path.
size_t post_capture_read(char* buffer, size_t count) {
    size_t n = g_saved_read_post != nullptr ? g_saved_read_post(buffer, count) : 0;
    char* kept = post_buffer();
    if (kept == nullptr || kept[0] != '\0') return n;
    size_t configured = static_cast<size_t>(module_settings()->block_post_data_size);
    // The pointer is fetched again because a resize may move the buffer.
    if (configured != post_buffer_size() && post_buffer_resize(configured) == 0) kept = post_buffer();
    // A size of 0 must stop here, or the subtraction below would wrap to a huge room.
    if (n == 0 || post_buffer_size() == 0) return n;
    size_t room = post_buffer_size() - 1;
    size_t take = n < room ? n : room;
    // The copy is text, so a chunk "ab\0cd" is kept as "ab".
    const void* zero = memchr(buffer, '\0', take);
    if (zero != nullptr) take = static_cast<size_t>(static_cast<const char*>(zero) - buffer);
    memcpy(kept, buffer, take);
    kept[take] = '\0';
    return n;
}

int post_reader_install() {
    // A second install would save this reader as its own predecessor and recurse without end.
    if (sapi_module.read_post == nullptr || sapi_module.read_post == post_capture_read) return 0;
    g_saved_read_post = sapi_module.read_post;
    sapi_module.read_post = post_capture_read;
    return 1;
}

void post_reader_restore() {
    if (g_saved_read_post == nullptr) return;
    if (sapi_module.read_post == post_capture_read) sapi_module.read_post = g_saved_read_post;
    g_saved_read_post = nullptr;
}
