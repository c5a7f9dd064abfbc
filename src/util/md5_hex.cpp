/*
 * Hashes a buffer with OpenSSL's one-call digest and spells each byte as two lower-case hex
 * digits, high nibble first.
 */
#include "util/md5_hex.h"

#include <openssl/evp.h>

namespace keldra {

std::string md5Hex(const void* data, int length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // A negative length counts as zero bytes.
    size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    // A failed digest gives an empty string.
    if (EVP_Digest(data, size, digest, &digestLength, EVP_md5(), nullptr) != 1) {
        return {};
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digestLength; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace keldra
