#include <cstring>

#include "cli/base/console.h"
#include "keys/key_fetch.h"
#include "keys/key_store.h"
#include "util/atomic_file.h"

// Placeholder until the key store lands: every operation reports that it is
// not available and fails.
namespace keldra {

static void unavailable() {
    consolePrint("Server keys are not available in this version of keldra-setup\n");
}
int saveKey(const std::string&, std::string&) {
    unavailable();
    return 1;
}
std::optional<std::string> readStdinKey() {
    unavailable();
    return std::nullopt;
}
std::optional<std::string> keyNameFromUrl(const std::string&) { return std::nullopt; }
std::string generateKeyName(std::string_view) { return {}; }
std::optional<std::string> keyFingerprint(std::string_view) { return std::nullopt; }
size_t collectKeyNames(std::vector<std::string>&, bool* failed) {
    if (failed) {
        *failed = true;
    }
    unavailable();
    return 0;
}
void printKeyList(std::vector<std::string>&, size_t) {}
int removeKey(const std::string&) {
    unavailable();
    return 0;
}
// Stand-in until the key store lands: the same behaviour as the real one
// (atomic replace, 0400 for a new file, its two messages).
int writeWholeFile(const std::string& path, std::string_view text) {
    AtomicWriteResult written = replaceFileAtomically(path, text, 0400);
    if (!written.ok) {
        consolePrint(written.step == "open" ? "Failed to open outfile '%s':%s\n"
                                            : "Failed to write outfile '%s':%s\n",
                     path.c_str(), std::strerror(written.error));
        return 1;
    }
    return 0;
}
std::optional<std::string> fetchServerKey(const std::string&) {
    unavailable();
    return std::nullopt;
}

}  // namespace keldra
