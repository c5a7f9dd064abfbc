// Replacing a file so that readers see either the old or the new content,
// never a mixture, and a failure leaves the old file exactly as it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace keldra {

struct AtomicWriteResult {
    bool ok = false;
    // On failure: what failed ("open", "write", "sync", "link", "rename"),
    // errno, and the file the step was about.
    std::string step;
    int error = 0;
    std::string path;
    // A reason of the writer's own instead of the system's error text.
    const char* detail = nullptr;
};

// The reason of a failure: its own detail or the system's error text.
const char* failureReason(const AtomicWriteResult& result);

// "<step> <path>: <reason>", such as "rename conf/web.properties: Device or
// resource busy".
std::string failureText(const AtomicWriteResult& result);

// Writes failureText to standard error (standard output flushed first, so
// the two keep their order on a terminal).
void printWriteFailure(const AtomicWriteResult& result);

// How replaceFileAtomically treats what is already at the path.
enum ReplaceFlags : unsigned {
    // A symbolic link at the path is followed and its target replaced, as a
    // plain rewrite would do; without it the link itself is replaced.
    kFollowLinks = 1u << 0,
    // An existing file's permission bits and owner carry over to the new
    // one; without it the new file always gets `fileMode` less the umask.
    kKeepExistingMode = 1u << 1,
    // A new file gets `fileMode` as given, whatever the umask.
    kExactMode = 1u << 2,
};

// Named temporary files beside a target are ".keldra-" and six characters:
// a fixed 14 bytes whatever the target's name, so that any name that is
// valid can be replaced, and hidden so that listings pass over them.
inline constexpr std::string_view kTemporaryNamePrefix = ".keldra-";
inline constexpr size_t kTemporaryNameBytes = 14;

// True when a directory entry's name has the form of those temporary files.
bool isTemporaryName(std::string_view name);

// Writes `content` to a new file beside `path`, flushes it to disk and puts
// it in place of `path`. The new file has no name while it is written where
// the file system allows it (O_TMPFILE); otherwise it is a named temporary
// file (see kTemporaryNamePrefix) that is registered for removal on a
// terminating signal. Temporary files left by writers that were killed are
// removed from the directory first. A new file gets `fileMode` less the
// umask. An existing target that the caller may not write, a directory or
// anything else that is not a regular file fails as an "open" failure. When
// the target is a mount point of its own (a file bind-mounted by itself),
// which no rename can replace, it is rewritten in place instead: written,
// truncated, flushed. On any failure the temporary file is removed and
// `path` is untouched.
AtomicWriteResult replaceFileAtomically(const std::string& path, std::string_view content,
                                        mode_t fileMode,
                                        unsigned flags = kFollowLinks | kKeepExistingMode);

// The same with the content given in parts, written one after the other:
// a large file that differs from the old one in a few places is written
// from the old text and the changed pieces, never joined in memory.
AtomicWriteResult replaceFileAtomically(const std::string& path,
                                        std::span<const std::string_view> content, mode_t fileMode,
                                        unsigned flags = kFollowLinks | kKeepExistingMode);

// A new file for a target written piece by piece, put in place of the
// target only by commit(), as replaceFileAtomically does with content it is
// given whole: unnamed while it is written where the file system allows it,
// large files handed to writeback as they grow. Dropped without commit(), it
// leaves nothing behind and the target untouched.
class AtomicFileWriter {
public:
    AtomicFileWriter();
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Checks the target as replaceFileAtomically does and opens the new file
    // in its directory.
    AtomicWriteResult open(const std::string& path, mode_t fileMode,
                           unsigned flags = kFollowLinks | kKeepExistingMode);
    // Opens the new file for `path` as given, without looking at what is
    // there: mode `mode` exactly, and the owner of `like` when given.
    AtomicWriteResult begin(const std::string& path, mode_t mode, const struct stat* like);
    bool isOpen() const { return state_ != nullptr; }
    // Drops the new file, leaving the target as it is.
    void discard();

    // Appends `data`. The first failure is kept and returned by commit().
    void write(std::string_view data);
    // Sets the mode and owner, flushes the file to disk and puts it in place.
    // The writer is closed afterwards, whatever the outcome.
    AtomicWriteResult commit();

private:
    struct State;
    AtomicWriteResult abandon(AtomicWriteResult result);
    std::unique_ptr<State> state_;
};

// Copies the current content of `from` (mode included) to `to`, itself
// replaced atomically. Used to keep a ".bak" of a file before it is replaced.
// Only a regular file of at most kMaxTextFileBytes is copied.
AtomicWriteResult copyFileAtomically(const std::string& from, const std::string& to);

// Makes `to` a backup of `from` just before `from` is replaced by
// replaceFileAtomically: where the file system allows, `to` becomes a second
// name of the current file (the replacement gives `from` a new file and
// leaves this one to the backup), so nothing is read or written; otherwise,
// and whenever that fails, a copy as copyFileAtomically makes it. A file that
// is rewritten in place (a mount point of its own) lies on another mount
// than its directory, so it is always copied.
AtomicWriteResult keepBackup(const std::string& from, const std::string& to);

}  // namespace keldra
