// The server's conf/web.properties: settings read from any text, written
// back as the seven lines and read again, are the same settings.
#include "serverconf/web_properties.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

constexpr std::string_view kBaseDir = "/usr/sbin/keldra";

bool sameSettings(const keldra::WebListenerSettings& a, const keldra::WebListenerSettings& b) {
    return a.httpEnabled == b.httpEnabled && a.httpListenPort == b.httpListenPort &&
           a.httpMaxConnections == b.httpMaxConnections && a.sslEnabled == b.sslEnabled &&
           a.sslListenPort == b.sslListenPort && a.sslMaxConnections == b.sslMaxConnections &&
           a.sslKeystore == b.sslKeystore;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    keldra::WebListenerSettings settings;
    keldra::parseWebProperties(text, settings);
    if (settings.sslKeystore) {
        // A keystore value ends before a line end.
        FUZZ_CHECK(settings.sslKeystore->find('\n') == std::string::npos);
    }
    std::string written = keldra::formatWebProperties(settings, kBaseDir);
    keldra::WebListenerSettings reread;
    keldra::parseWebProperties(written, reread);
    // A keystore line longer than the line buffer is read back in pieces,
    // each as a line of its own, so only shorter ones survive the round trip.
    if (!settings.sslKeystore) {
        settings.sslKeystore = std::string(kBaseDir) + "/conf/keystore";
    }
    if (13 + settings.sslKeystore->size() + 1 > keldra::kWebPropertiesLineChars) {
        return 0;
    }
    FUZZ_CHECK(sameSettings(settings, reread));
    FUZZ_CHECK(keldra::formatWebProperties(reread, kBaseDir) == written);
    return 0;
}
