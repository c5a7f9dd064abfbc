// The public key in a server's "/public_info" reply: the cut from the PEM
// begin line to the reply's end, the line-end conversion applied before the
// key is saved, and the fingerprint parse of what was cut.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "keys/key_fetch.h"
#include "keys/key_store.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";

std::string withoutCarriageReturns(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view reply(reinterpret_cast<const char*>(data), size);
    auto key = keldra::publicKeyFromReply(reply);
    // A key needs its begin line and, after it, an end line.
    size_t begin = reply.find(kBegin);
    FUZZ_CHECK(key.has_value() ==
               (begin != std::string_view::npos &&
                reply.find(kEnd, begin + kBegin.size()) != std::string_view::npos));
    if (!key) {
        return 0;
    }
    // The key is the reply from the first begin line on.
    FUZZ_CHECK(key->starts_with(kBegin));
    FUZZ_CHECK(reply.ends_with(*key));
    FUZZ_CHECK(reply.substr(0, reply.size() - key->size()).find(kBegin) == std::string_view::npos);

    // Only carriage returns before a line feed go, and none is left there.
    std::string converted = *key;
    keldra::convertLineEnds(converted);
    FUZZ_CHECK(converted.find("\r\n") == std::string::npos);
    FUZZ_CHECK(withoutCarriageReturns(converted) == withoutCarriageReturns(*key));
    std::string twice = converted;
    keldra::convertLineEnds(twice);
    FUZZ_CHECK(twice == converted);

    auto fingerprint = keldra::keyFingerprint(*key);
    if (fingerprint) {
        // "SHA256:" and the unpadded base64 of a 32-byte digest.
        FUZZ_CHECK(fingerprint->starts_with("SHA256:"));
        FUZZ_CHECK(fingerprint->size() == 7 + 43);
    }
    return 0;
}
