// Server addresses given to --get-key: "[http://|https://]<server>[:<port>][/...]".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldra {

enum class KeyProtocol { Http, Https };

struct KeyUrl {
    KeyProtocol protocol = KeyProtocol::Http;
    std::string host;  // host name or dotted IPv4 address, possibly empty
    int port = 80;
};

// The parsed address, or none (after "Invalid value for port.\n") when the
// port part is not a number from 1 to 65535. A text without a scheme is
// taken as an HTTP address; anything from the first "/" after the scheme on
// is ignored.
std::optional<KeyUrl> parseKeyUrl(std::string_view url);

}  // namespace keldra
