#include "keys/key_fetch.h"

#include "core/console.h"
#include "keys/key_clients.h"
#include "keys/key_url.h"

namespace keldra {
namespace {

constexpr std::string_view kPublicKeyBegin = "-----BEGIN PUBLIC KEY-----";

}  // namespace

std::optional<std::string> publicKeyFromReply(std::string_view reply) {
    size_t begin = reply.find(kPublicKeyBegin);
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(reply.substr(begin));
}

std::optional<std::string> fetchServerKey(const std::string& url) {
    auto parsed = parseKeyUrl(url);
    if (!parsed) {
        return std::nullopt;
    }
    auto reply =
        parsed->protocol == KeyProtocol::Https ? fetchHttpsReply(*parsed) : fetchHttpReply(*parsed);
    if (!reply) {
        return std::nullopt;
    }
    // The reply is a text: it ends at its first zero byte, if any.
    std::string text = reply->substr(0, reply->find('\0'));
    debugPrint("REPLY:\n-----\n%s", text.c_str());
    auto key = publicKeyFromReply(text);
    if (!key) {
        return std::nullopt;
    }
    debugPrint("HEADER\n----\n%s", text.c_str());
    debugPrint("BODY\n----\n%s", key->c_str());
    return key;
}

}  // namespace keldra
