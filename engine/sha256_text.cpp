#include "engine/sha256_text.h"

#include <openssl/evp.h>

#include <cstring>

void sha256_hex(const void* bytes, size_t length, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(bytes, length, digest, &digest_length, EVP_sha256(), nullptr) != 1 ||
        digest_length != kSha256HexLength / 2) {
        memset(out, '0', kSha256HexLength);  // digest unavailable: a name that matches no entry
        return;
    }
    for (unsigned int i = 0; i < digest_length; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
}

void sha256_hex_text(const char* text, char* out) {
    sha256_hex(text, strlen(text), out);
    out[kSha256HexLength] = '\0';
}
