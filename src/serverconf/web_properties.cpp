/*
 * Converts between the text of conf/web.properties and WebListenerSettings. Parsing cuts the text
 * into pieces with linePieces and applies each piece on its own. A piece's key is found by prefix
 * and its value after the first "=". Formatting always emits the seven keys in a fixed order, so a
 * read-then-write drops any other lines in the file.
 */
#include "serverconf/web_properties.h"

#include "util/text_file.h"
#include "util/numbers.h"

namespace keldra {
namespace {

// Only the first four characters count: "true", "trueish" and "true\n" read as true, while "TRUE",
// " true" and "yes" read as false.
bool readsTrue(std::string_view value) { return value.substr(0, 4) == "true"; }

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

void applyWebPropertiesLine(std::string_view line, WebListenerSettings& settings) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return;
    }
    // Because the split is at the first "=", a value may itself contain "=". The value runs to the
    // end of the piece, and only ssl-keystore strips a trailing '\n'.
    std::string_view value = line.substr(equals + 1);
    // No key is a prefix of another, so at most one branch applies. The rest of the key is not
    // checked, so "http-port2=8080" also sets httpListenPort.
    if (line.starts_with("http-enabled")) {
        settings.httpEnabled = readsTrue(value);
    }
    if (line.starts_with("http-port")) {
        settings.httpListenPort = leadingInt(value);
    }
    if (line.starts_with("http-max-connections")) {
        settings.httpMaxConnections = leadingInt(value);
    }
    if (line.starts_with("ssl-enabled")) {
        settings.sslEnabled = readsTrue(value);
    }
    if (line.starts_with("ssl-port")) {
        settings.sslListenPort = leadingInt(value);
    }
    if (line.starts_with("ssl-max-connections")) {
        settings.sslMaxConnections = leadingInt(value);
    }
    if (line.starts_with("ssl-keystore")) {
        if (value.ends_with('\n')) {
            value.remove_suffix(1);
        }
        // Stored as it stands apart from that '\n', including any spaces or '\r'. Once set, it is
        // written back in place of the baseDir default.
        settings.sslKeystore = std::string(value);
    }
}

void parseWebProperties(std::string_view text, WebListenerSettings& settings) {
    // Nothing is reset first: a key missing from the text keeps the value the settings already
    // held.
    for (std::string_view line : linePieces(text, kWebPropertiesLineChars)) {
        applyWebPropertiesLine(line, settings);
    }
}

// The default settings with baseDir "/srv/k" give "http-enabled=true", "http-port=80",
// "http-max-connections=100", the three ssl lines with 443, and
// "ssl-keystore=/srv/k/conf/keystore".
std::string formatWebProperties(const WebListenerSettings& settings, std::string_view baseDir) {
    std::string text;
    text += std::string("http-enabled=") + boolText(settings.httpEnabled) + "\n";
    text += "http-port=" + std::to_string(settings.httpListenPort) + "\n";
    text += "http-max-connections=" + std::to_string(settings.httpMaxConnections) + "\n";
    text += std::string("ssl-enabled=") + boolText(settings.sslEnabled) + "\n";
    text += "ssl-port=" + std::to_string(settings.sslListenPort) + "\n";
    text += "ssl-max-connections=" + std::to_string(settings.sslMaxConnections) + "\n";
    if (settings.sslKeystore) {
        text += "ssl-keystore=" + *settings.sslKeystore + "\n";
    } else {
        text += "ssl-keystore=" + std::string(baseDir) + "/conf/keystore\n";
    }
    return text;
}

}  // namespace keldra
