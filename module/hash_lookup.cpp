#include "module/hash_lookup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/sha256_text.h"
#include "module/curl_library.h"
#include "module/module_settings.h"

namespace {

CURL* g_handle = nullptr;
curl_slist* g_headers = nullptr;
DataBuffer* g_body = nullptr;
bool g_curl_global = false;

constexpr char kBodyHead[] = "{\"hashes\": [\"";
constexpr char kBodyTail[] = "\"]}";
static_assert(sizeof kBodyHead - 1 == kLookupBodyHashOffset);
static_assert(kLookupBodyHashOffset + kSha256HexLength + sizeof kBodyTail - 1 == kLookupBodyLength);

constexpr size_t kUrlSize = 1024;

// The process environment as module start found it, before any script ran. libcurl and
// the TLS library read variables at their set-up that a script can set with putenv():
// libcurl opens SSLKEYLOGFILE at its global start and appends every TLS secret to it,
// OpenSSL loads OPENSSL_CONF (and the modules it names) once, the resolver reads
// HOSTALIASES and RES_OPTIONS. While libcurl works for the lookup, environ names this copy:
// a swap of the one pointer, so the script's own variables are never touched and a
// thread reading the environment meanwhile reads one whole list or the other.
char** g_startup_environment = nullptr;

void environment_snapshot() {
    if (g_startup_environment != nullptr || environ == nullptr) return;
    size_t count = 0;
    size_t bytes = 0;
    for (char** entry = environ; *entry != nullptr; ++entry, ++count) bytes += strlen(*entry) + 1;
    auto** copy = static_cast<char**>(malloc((count + 1) * sizeof(char*) + bytes));
    if (copy == nullptr) return;
    char* text = reinterpret_cast<char*>(copy + count + 1);
    for (size_t i = 0; i < count; ++i) {
        size_t n = strlen(environ[i]) + 1;
        memcpy(text, environ[i], n);
        copy[i] = text;
        text += n;
    }
    copy[count] = nullptr;
    g_startup_environment = copy;
}

class StartupEnvironment {
  public:
    StartupEnvironment() : saved_(environ) {
        if (g_startup_environment != nullptr) environ = g_startup_environment;
    }
    ~StartupEnvironment() { environ = saved_; }
    StartupEnvironment(const StartupEnvironment&) = delete;
    StartupEnvironment& operator=(const StartupEnvironment&) = delete;

  private:
    char** saved_;
};

// Whatever the environment said when libcurl started (another extension may have started
// it in a request), the lookup's connections log no TLS secret: libcurl's key-log
// callback is taken off each of their contexts before the handshake.
CURLcode lookup_ssl_context(CURL* /*handle*/, void* ssl_context, void* /*userdata*/) {
    const CurlLibrary* curl = curl_library_loaded();
    if (curl != nullptr && curl->ssl_ctx_set_keylog_callback != nullptr && ssl_context != nullptr)
        curl->ssl_ctx_set_keylog_callback(ssl_context, nullptr);
    return CURLE_OK;
}

bool is_json_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t skip_space(const unsigned char* text, size_t at, size_t length) {
    while (at < length && is_json_space(text[at])) at++;
    return at;
}

// -1 when the key is not followed by a list, 0 for a list of nothing but white space,
// 1 for a list with something in it. A list without "]" runs to the end of the answer.
int key_list_state(const unsigned char* answer, size_t length, const char* quoted_key) {
    size_t key_length = strlen(quoted_key);
    size_t from = 0;
    while (from < length) {
        const void* hit = memmem(answer + from, length - from, quoted_key, key_length);
        if (hit == nullptr) return -1;
        size_t at = static_cast<const unsigned char*>(hit) - answer;
        size_t i = skip_space(answer, at + key_length, length);
        // The same word as a value ("black" inside another list) is not the key.
        if (i >= length || answer[i] != ':') {
            from = at + 1;
            continue;
        }
        // A key whose value is not a list names nothing; the next "[" is another key's.
        i = skip_space(answer, i + 1, length);
        if (i >= length || answer[i] != '[') return -1;
        for (i++; i < length && answer[i] != ']'; i++)
            if (!is_json_space(answer[i])) return 1;
        return 0;
    }
    return -1;
}

}  // namespace

int hash_lookup_setup(long timeout_ms) {
    const CurlLibrary* curl = curl_library();
    if (curl == nullptr) return -1;
    if (!g_curl_global) {
        StartupEnvironment environment;
        if (curl->global_init(CURL_GLOBAL_ALL) != CURLE_OK) return -1;
        g_curl_global = true;
    }
    if (g_handle == nullptr) {
        g_handle = curl->easy_init();
        if (g_handle == nullptr) return -1;
        // Milliseconds for the whole transfer: the request that wrote the data waits.
        curl->easy_setopt(g_handle, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl->easy_setopt(g_handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl->easy_setopt(g_handle, CURLOPT_SSL_VERIFYHOST, 2L);
        curl->easy_setopt(g_handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl->easy_setopt(g_handle, CURLOPT_TCP_NODELAY, 1L);
        // No SIGALRM for resolver time-outs: the signal belongs to PHP.
        curl->easy_setopt(g_handle, CURLOPT_NOSIGNAL, 1L);
        // Refused by libcurl built on another TLS library, which then has no such hook.
        curl->easy_setopt(g_handle, CURLOPT_SSL_CTX_FUNCTION, lookup_ssl_context);
    }
    curl->easy_setopt(g_handle, CURLOPT_WRITEFUNCTION, lookup_response_write);
    curl->easy_setopt(g_handle, CURLOPT_READFUNCTION, lookup_body_read);
    curl->easy_setopt(g_handle, CURLOPT_POST, 1L);
    if (g_headers == nullptr) g_headers = curl->slist_append(nullptr, "Content-Type: application/json");
    if (g_headers == nullptr) return -1;
    curl->easy_setopt(g_handle, CURLOPT_HTTPHEADER, g_headers);
    return 0;
}

int hash_lookup_init() {
    // libcurl itself waits for the first lookup (hash_lookup_check): most processes
    // never make one, and loading it here would cost every PHP start. The environment it
    // will be shown is taken now, before any script runs.
    environment_snapshot();
    if (g_body == nullptr) {
        g_body = data_buffer_new(kLookupBodyCapacity);
        if (g_body == nullptr) return -1;
        unsigned char* b = g_body->bytes;
        memcpy(b, kBodyHead, kLookupBodyHashOffset);
        memset(b + kLookupBodyHashOffset, '0', kSha256HexLength);
        memcpy(b + kLookupBodyHashOffset + kSha256HexLength, kBodyTail, sizeof kBodyTail - 1);
        g_body->length = kLookupBodyLength;
    }
    return 0;
}

void hash_lookup_cleanup() {
    // Handle, list and global state exist only when the library was loaded.
    const CurlLibrary* curl = curl_library_loaded();
    if (curl != nullptr) {
        if (g_handle != nullptr) curl->easy_cleanup(g_handle);
        curl->slist_free_all(g_headers);
        if (g_curl_global) curl->global_cleanup();
    }
    g_handle = nullptr;
    g_headers = nullptr;
    g_curl_global = false;
    data_buffer_free(g_body);
    g_body = nullptr;
    free(g_startup_environment);
    g_startup_environment = nullptr;
}

int hash_lookup_url(const char* host, char* out, size_t size) {
    if (host == nullptr || host[0] == '\0') return -1;
    int n = snprintf(out, size, "https://%s%s", host, kLookupPathAndQuery);
    return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

size_t lookup_body_read(char* out, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<DataBuffer*>(userdata);
    if (body == nullptr || size == 0 || body->position >= body->length) return 0;
    uint64_t left = body->length - body->position;
    uint64_t room = count > SIZE_MAX / size ? SIZE_MAX : size * count;
    uint64_t n = left < room ? left : room;
    size_t items = static_cast<size_t>(n / size);
    memcpy(out, body->bytes + body->position, items * size);
    body->position += items * size;
    return items;
}

size_t lookup_response_write(char* chunk, size_t size, size_t count, void* userdata) {
    auto** response = static_cast<DataBuffer**>(userdata);
    if (response == nullptr || (size != 0 && count > SIZE_MAX / size)) return 0;
    size_t n = size * count;
    if (*response == nullptr) {
        *response = data_buffer_new(kLookupAnswerStep);
        if (*response == nullptr) return 0;
    }
    DataBuffer*& buffer = *response;
    // Every chunk is kept whole: an answer with a chunk left out could read as another
    // verdict. An answer past the bound ends the transfer instead (no verdict).
    if (n > kLookupAnswerMax || buffer->length > kLookupAnswerMax - n) return 0;
    uint64_t need = buffer->length + n;
    if (need >= buffer->capacity) {
        uint64_t capacity = (need / kLookupAnswerStep + 1) * kLookupAnswerStep;
        if (data_buffer_reserve(response, capacity) != 0) return 0;
    }
    if (n != 0) memcpy(buffer->bytes + buffer->length, chunk, n);
    buffer->length += n;
    return count;
}

DataBuffer* hash_lookup_post(const char* url, DataBuffer* body) {
    if (g_handle == nullptr || url == nullptr || body == nullptr) return nullptr;
    // A handle exists only once the library is loaded.
    const CurlLibrary* curl = curl_library_loaded();
    DataBuffer* response = nullptr;
    curl->easy_setopt(g_handle, CURLOPT_READDATA, body);
    curl->easy_setopt(g_handle, CURLOPT_WRITEDATA, &response);
    curl->easy_setopt(g_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->length));
    curl->easy_setopt(g_handle, CURLOPT_URL, url);
    // libcurl would take a proxy from the process environment, which a script sets with
    // putenv(): an empty proxy (and an empty exception list) turns that off, so the
    // lookup uses only a proxy that the settings name.
    const char* proxy = module_settings()->hash_lookup_proxy;
    curl->easy_setopt(g_handle, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
    curl->easy_setopt(g_handle, CURLOPT_NOPROXY, "");
    CURLcode rc;
    {
        StartupEnvironment environment;
        rc = curl->easy_perform(g_handle);
    }
    long status = 0;
    if (rc == CURLE_OK) curl->easy_getinfo(g_handle, CURLINFO_RESPONSE_CODE, &status);
    // An error page (proxy, wrong path, overloaded service) is not the service's verdict.
    if (rc != CURLE_OK || status < 200 || status > 299 || response == nullptr || response->length == 0) {
        data_buffer_free(response);
        return nullptr;
    }
    return response;
}

int hash_lookup_verdict(const unsigned char* answer, size_t length) {
    if (answer == nullptr) return kLookupUnknown;
    if (key_list_state(answer, length, "\"black\"") == 1) return kLookupBlack;
    if (key_list_state(answer, length, "\"white\"") == 1) return kLookupWhite;
    return kLookupUnknown;
}

int hash_lookup_check(const DataBuffer* data) {
    if (data == nullptr) return kLookupUnknown;
    return hash_lookup_check_pieces(data->bytes, data->bytes != nullptr ? data->length : 0, nullptr, 0);
}

int hash_lookup_check_pieces(const unsigned char* first, uint64_t first_length, const unsigned char* second,
                             uint64_t second_length) {
    if (g_body == nullptr) return kLookupUnknown;
    char url[kUrlSize];
    if (hash_lookup_url(module_settings()->hash_lookup_host, url, sizeof url) != 0) return kLookupUnknown;
    // The first lookup loads libcurl and makes the handle; without libcurl the data
    // gets no verdict and is let through, as with a service that does not answer.
    if (g_handle == nullptr && hash_lookup_setup(kHashLookupTimeoutMs) != 0) return kLookupUnknown;
    // The digits are written in place: the body is never rebuilt. The digest runs over
    // both pieces where they lie, so a large write is never joined to the held bytes.
    sha256_hex_pieces(first, first != nullptr ? first_length : 0, second, second != nullptr ? second_length : 0,
                      reinterpret_cast<char*>(g_body->bytes + kLookupBodyHashOffset));
    g_body->position = 0;
    DataBuffer* response = hash_lookup_post(url, g_body);
    if (response == nullptr) return kLookupUnknown;
    int verdict = hash_lookup_verdict(response->bytes, response->length);
    data_buffer_free(response);
    return verdict;
}
