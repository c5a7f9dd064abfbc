// Replacing a file so that readers see either the old or the new content,
// never a mixture, and a failure leaves the old file exactly as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace keldra {

struct AtomicWriteResult {
    bool ok = false;
    // On failure: what failed ("open", "write", "sync", "rename") and errno.
    std::string step;
    int error = 0;
};

// How replaceFileAtomically treats what is already at the path.
enum ReplaceFlags : unsigned {
    // A symbolic link at the path is followed and its target replaced, as a
    // plain rewrite would do; without it the link itself is replaced.
    kFollowLinks = 1u << 0,
    // An existing file's permission bits and owner carry over to the new
    // one; without it the new file always gets `fileMode` less the umask.
    kKeepExistingMode = 1u << 1,
};

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. A new file gets `fileMode` less the umask. An
// existing target that the caller may not write, or a directory, fails as
// an "open" failure. On any failure the temporary file is removed and `path`
// is untouched.
AtomicWriteResult replaceFileAtomically(const std::string& path, std::string_view content,
                                        mode_t fileMode,
                                        unsigned flags = kFollowLinks | kKeepExistingMode);

// Copies the current content of `from` (mode included) to `to`, itself
// replaced atomically. Used to keep a ".bak" of a file before it is replaced.
AtomicWriteResult copyFileAtomically(const std::string& from, const std::string& to);

}  // namespace keldra
