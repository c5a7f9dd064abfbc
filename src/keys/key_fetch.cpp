#include "keys/key_fetch.h"

#include "core/console.h"
#include "keys/key_clients.h"
#include "keys/key_store.h"
#include "keys/key_url.h"

namespace keldra {
namespace {

constexpr std::string_view kPublicKeyBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPublicKeyEnd = "-----END PUBLIC KEY-----";

}  // namespace

std::optional<std::string> publicKeyFromReply(std::string_view reply) {
    size_t begin = reply.find(kPublicKeyBegin);
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    // A block without its end line was cut short (a server that closed the
    // connection mid-reply): it is no key.
    if (reply.find(kPublicKeyEnd, begin + kPublicKeyBegin.size()) == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(reply.substr(begin));
}

std::optional<std::string> fetchServerKey(const std::string& url) {
    auto parsed = parseKeyUrl(url);
    if (!parsed) {
        return std::nullopt;
    }
    // One deadline for every step of the fetch, the name lookup included.
    net::Deadline deadline = net::Deadline::afterSeconds(kKeyFetchSeconds);
    auto reply = parsed->protocol == KeyProtocol::Https ? fetchHttpsReply(*parsed, deadline)
                                                        : fetchHttpReply(*parsed, deadline);
    if (!reply) {
        return std::nullopt;
    }
    // The reply is a text: it ends at its first zero byte, if any.
    std::string text = reply->substr(0, reply->find('\0'));
    debugPrint("REPLY:\n-----\n%s", text.c_str());
    auto key = publicKeyFromReply(text);
    if (!key) {
        if (text.find(kPublicKeyBegin) != std::string::npos) {
            debugPrint("The public key block has no end line: the reply is incomplete");
        }
        return std::nullopt;
    }
    // A block that is no public key (a broken or forged reply) is never
    // installed as a trusted key.
    if (!keyFingerprint(*key)) {
        debugPrint("The public key block does not hold a public key");
        return std::nullopt;
    }
    debugPrint("HEADER\n----\n%s", text.c_str());
    debugPrint("BODY\n----\n%s", key->c_str());
    return key;
}

}  // namespace keldra
