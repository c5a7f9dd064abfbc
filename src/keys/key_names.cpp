// Names of key files: given, taken from the server's address, or the digest
// of the key.
#include <algorithm>
#include <cstdio>

#include "keys/key_store.h"
#include "keys/key_url.h"
#include "util/atomic_file.h"
#include "util/md5_hex.h"

namespace keldra {

// A URL that does not parse, or that parses with an empty host, gives no name.
std::optional<std::string> keyNameFromUrl(const std::string& url) {
    auto parsed = parseKeyUrl(url);
    if (!parsed || parsed->host.empty()) {
        return std::nullopt;
    }
    return parsed->host;
}

// The key's MD5 digest in hexadecimal, computed over the whole key text.
std::string generateKeyName(std::string_view key) {
    return md5Hex(key.data(), static_cast<int>(key.size()));
}

namespace {

// Bytes below 0x20 and DEL count as control; bytes from 0x80 upward do not.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

// Keeps a name to one plain directory entry: it must not be empty, ".", "..", contain a slash or
// control byte, or look like a temporary file name.
bool isValidKeyName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos &&
           std::none_of(name.begin(), name.end(), isControl) && !isTemporaryName(name);
}

std::string printableKeyName(std::string_view name) {
    std::string shown;
    for (char c : name) {
        if (isControl(c)) {
            char escaped[8];
            // Writes a four-character escape plus terminator, which fits the 8-byte buffer; for
            // example, a tab is shown as "\x09".
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace keldra
