// A key typed or piped on standard input (--stdin-key).
#include <cstdio>

#include "cli/base/console.h"
#include "keys/key_store.h"

namespace keldra {

std::optional<std::string> readStdinKey() {
    std::string key;
    char chunk[4096];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, stdin);
        if (key.size() + got > kMaxStdinKeyChars) {
            consolePrint("Key entered is too large\n");
            return std::nullopt;
        }
        key.append(chunk, got);
        if (got < sizeof chunk) {
            break;  // end of input (a read error ends it too)
        }
    }
    for (size_t start = 0; start < key.size();) {
        size_t end = key.find('\n', start);
        end = end == std::string::npos ? key.size() : end + 1;
        debugPrint("got: %s", key.substr(start, end - start).c_str());
        start = end;
    }
    debugPrint("Returning: %s", key.c_str());
    return key;
}

}  // namespace keldra
