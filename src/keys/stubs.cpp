#include "cli/base/console.h"
#include "keys/key_fetch.h"
#include "keys/key_store.h"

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
int writeWholeFile(const std::string&, std::string_view) {
    unavailable();
    return 1;
}
std::optional<std::string> fetchServerKey(const std::string&) {
    unavailable();
    return std::nullopt;
}

}  // namespace keldra
