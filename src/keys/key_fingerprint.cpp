// The fingerprint of a public key as ssh shows it: "SHA256:" and the base64
// form (without padding) of the SHA-256 digest of the key's DER encoding
// (SubjectPublicKeyInfo), the same digest `openssl pkey -pubin -outform DER
// | sha256sum` gives in hexadecimal.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <vector>

#include "keys/key_store.h"

namespace keldra {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::optional<std::vector<unsigned char>> derOfPemKey(std::string_view pem) {
    if (pem.size() > INT_MAX) {
        return std::nullopt;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return std::nullopt;
    }
    int length = i2d_PUBKEY(key.get(), nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    if (i2d_PUBKEY(key.get(), &out) != length) {
        return std::nullopt;
    }
    return der;
}

}  // namespace

std::optional<std::string> keyFingerprint(std::string_view key) {
    auto der = derOfPemKey(key);
    if (!der) {
        ERR_clear_error();
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(der->data(), der->size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Base64 of n bytes takes 4 * ceil(n / 3) characters and a terminator.
    std::vector<unsigned char> encoded(4 * ((digestLength + 2) / 3) + 1);
    int encodedLength = EVP_EncodeBlock(encoded.data(), digest, static_cast<int>(digestLength));
    std::string text(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<size_t>(encodedLength));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return "SHA256:" + text;
}

}  // namespace keldra
