/*
 * Hashes bytes with OpenSSL's EVP interface and writes the digest as 64 hex digits. Each entry
 * point reports failure to write_hex as a digest length of 0, so callers get a full-length name in
 * every case and no error code.
 */
#include "engine/sha256_text.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

void write_hex(const unsigned char* digest, unsigned int digest_length, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    // Also keeps the digest array from being read when a failed call left it unset.
    if (digest_length != kSha256HexLength / 2) {
        memset(out, '0', kSha256HexLength);  // digest unavailable: a name that matches no entry
        return;
    }
    for (unsigned int i = 0; i < digest_length; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
}

}  // namespace

void sha256_hex(const void* bytes, size_t length, char* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(bytes, length, digest, &digest_length, EVP_sha256(), nullptr) != 1) digest_length = 0;
    write_hex(digest, digest_length, out);
}

void sha256_hex_pieces(const void* first, size_t first_length, const void* second, size_t second_length,
                       char* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The || chain stops at the first failure, so no step runs on a missing or uninitialized
    // context. Empty pieces are skipped, which lets their pointers be null.
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1 ||
        (first_length > 0 && EVP_DigestUpdate(context, first, first_length) != 1) ||
        (second_length > 0 && EVP_DigestUpdate(context, second, second_length) != 1) ||
        EVP_DigestFinal_ex(context, digest, &digest_length) != 1)
        digest_length = 0;
    // Reached on failure as well; freeing a null context does nothing.
    EVP_MD_CTX_free(context);
    write_hex(digest, digest_length, out);
}

void sha256_hex_text(const char* text, char* out) {
    sha256_hex(text, strlen(text), out);
    out[kSha256HexLength] = '\0';
}
