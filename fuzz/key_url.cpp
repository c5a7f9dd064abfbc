// Server addresses given to --get-key. An accepted address, written back as
// "<scheme>://<host>:<port>", parses to the same protocol, host and port.
#include "keys/key_url.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "keys/key_store.h"

namespace {

std::string written(const keldra::KeyUrl& url) {
    std::string scheme = url.protocol == keldra::KeyProtocol::Https ? "https://" : "http://";
    return scheme + url.host + ":" + std::to_string(url.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = keldra::parseKeyUrl(text);
    auto name = keldra::keyNameFromUrl(std::string(text));
    if (!url) {
        FUZZ_CHECK(!name);
        return 0;
    }
    // The key is stored under the host's name.
    FUZZ_CHECK(name.has_value() == !url->host.empty());
    FUZZ_CHECK(!name || *name == url->host);
    FUZZ_CHECK(url->port >= 1 && url->port <= 65535);
    FUZZ_CHECK(url->host.find_first_of(":/") == std::string::npos);
    // The host is the text after the scheme, so it lies inside the address.
    FUZZ_CHECK(text.find(url->host) != std::string_view::npos);
    if (text.starts_with("https://")) {
        FUZZ_CHECK(url->protocol == keldra::KeyProtocol::Https);
    } else {
        FUZZ_CHECK(url->protocol == keldra::KeyProtocol::Http);
    }
    auto again = keldra::parseKeyUrl(written(*url));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->protocol == url->protocol);
    FUZZ_CHECK(again->host == url->host);
    FUZZ_CHECK(again->port == url->port);
    return 0;
}
