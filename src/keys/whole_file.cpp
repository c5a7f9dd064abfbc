// Writing a whole file: key files and the administrator reset file.
#include "core/console.h"
#include "keys/key_store.h"
#include "util/atomic_file.h"

namespace keldra {

int writeWholeFile(const std::string& path, std::string_view text, WholeFileMode mode) {
    // Through a temporary file in the same directory and a rename, so a
    // failed or short write never leaves a truncated file behind.
    unsigned flags = mode == WholeFileMode::KeepExisting ? kKeepExistingMode : 0u;
    AtomicWriteResult result = replaceFileAtomically(path, text, 0400, flags);
    if (!result.ok) {
        const char* format = result.step == "open" ? "Failed to open outfile '%s':%s\n"
                                                   : "Failed to write outfile '%s':%s\n";
        consolePrint(format, path.c_str(), failureReason(result));
        printWriteFailure(result);
        return 1;
    }
    // The length of a secret would tell how long the password is.
    if (mode != WholeFileMode::OwnerOnly) {
        debugPrint("bytes: %d", static_cast<int>(text.size()));
    }
    debugPrint("File written");
    return 0;
}

}  // namespace keldra
