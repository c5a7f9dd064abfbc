// Names of key files: given, taken from the server's address, or the digest
// of the key.
#include "keys/key_store.h"
#include "keys/key_url.h"
#include "util/md5_hex.h"

namespace keldra {

std::optional<std::string> keyNameFromUrl(const std::string& url) {
    auto parsed = parseKeyUrl(url);
    if (!parsed || parsed->host.empty()) {
        return std::nullopt;
    }
    return parsed->host;
}

std::string generateKeyName(std::string_view key) {
    return md5Hex(key.data(), static_cast<int>(key.size()));
}

bool isValidKeyName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace keldra
