// A key typed or piped on standard input (--stdin-key).
#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "keys/key_store.h"

namespace keldra {

std::optional<std::string> readStdinKey() {
    std::string key;
    char line[kMaxStdinKeyChars + 1];
    // Line by line until end of input; the read that meets the end yields an
    // empty line.
    while (!std::feof(stdin)) {
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            line[0] = '\0';
        }
        size_t length = std::strlen(line);
        if (key.size() + length > kMaxStdinKeyChars) {
            consolePrint("Key entered is too large\n");
            return std::nullopt;
        }
        debugPrint("got: %s", line);
        key.append(line, length);
        if (std::ferror(stdin)) {
            break;  // a failing input ends like its end
        }
    }
    debugPrint("Returning: %s", key.c_str());
    return key;
}

}  // namespace keldra
