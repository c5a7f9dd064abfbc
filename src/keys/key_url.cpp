#include "keys/key_url.h"

#include <cctype>
#include <cstdint>

#include "core/console.h"
#include "util/numbers.h"

namespace keldra {
namespace {

constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kHttpScheme = "http://";
constexpr int64_t kMaxPort = 65535;

}  // namespace

std::optional<KeyUrl> parseKeyUrl(std::string_view url) {
    std::string text(url);
    debugPrint("URL=%s", text.c_str());
    KeyUrl parsed;
    std::string_view rest;
    if (text.starts_with(kHttpsScheme)) {
        debugPrint("Setting protocol to https");
        parsed.protocol = KeyProtocol::Https;
        parsed.port = 443;
        rest = std::string_view(text).substr(kHttpsScheme.size());
    } else if (text.starts_with(kHttpScheme)) {
        debugPrint("Setting protocol to http");
        parsed.protocol = KeyProtocol::Http;
        parsed.port = 80;
        rest = std::string_view(text).substr(kHttpScheme.size());
    } else {
        std::string reformatted = std::string(kHttpScheme) + text;
        debugPrint("Reformatted URL: %s", reformatted.c_str());
        return parseKeyUrl(reformatted);
    }
    std::string manip(rest);
    debugPrint("manip=%s", manip.c_str());

    rest = rest.substr(0, rest.find('/'));
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        int64_t port = leadingInteger(rest.substr(colon + 1));
        // Ports are 16-bit: a larger one would silently become another port.
        if (port < 1 || port > kMaxPort) {
            consolePrint("Invalid value for port.\n");
            return std::nullopt;
        }
        parsed.port = static_cast<int>(port);
        rest = rest.substr(0, colon);
    }
    parsed.host = std::string(rest);
    debugPrint("hostname = %s", parsed.host.c_str());
    debugPrint("port = %d", parsed.port);
    return parsed;
}

}  // namespace keldra
