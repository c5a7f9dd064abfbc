#include "serverconf/admin_reset.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/components.h"
#include "core/console.h"
#include "keys/key_store.h"

#include "util/text_file.h"

namespace keldra {
namespace {

constexpr const char* kAdminResetName = "conf/adminreset.properties";

std::string resetFileText(const std::string& user, const std::string& pass) {
    return "admin.user=" + user + "\nadmin.pass=" + pass + "\n";
}

}  // namespace

int resetAdminCredentials(const std::string& user, const std::string& pass) {
    auto base = getWorkingDir();
    if (!base) {
        consolePrint("ERROR: Could not determine Orvix Server Working directory\n");
        std::exit(1);
    }
    if (hasLineBreak(user) || hasLineBreak(pass)) {
        consolePrint("User name and password must not contain line breaks\n");
        return 1;
    }
    // The password never reaches the trace.
    debugPrint("setting username/password: %s/%s", user.c_str(), kSecretMask);
    std::string path = *base + "/" + kAdminResetName;
    debugPrint("Opening configuration file: %s", path.c_str());
    debugPrint("buffer=[%s]", resetFileText(user, kSecretMask).c_str());
    // The file holds the password in clear: it is readable by its owner only,
    // also when an earlier file had looser permissions.
    return writeWholeFile(path, resetFileText(user, pass), WholeFileMode::OwnerOnly) == 0 ? 0 : 1;
}

}  // namespace keldra
