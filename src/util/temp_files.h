// Temporary files and directories that remove themselves, and the list of
// those still present, so that a run that ends early (a fatal error or a
// terminating signal) can remove them too.
#pragma once

#include <string>

#include "util/handles.h"

namespace keldra {

// Removes every temporary file and directory that is still registered.
// Called on the way out of a run that ends without unwinding.
void removeRegisteredTemporaries();

// Installs handlers for SIGTERM, SIGINT and SIGHUP that remove the
// registered temporary files (and the registered directories once empty),
// then end the process by the same signal. A signal that is ignored stays
// ignored. The handlers only unlink paths kept in preallocated storage, so
// they are safe to run at any moment.
void removeTemporariesOnSignals();

// Registers a temporary file made by other means (such as a name linked to
// an unnamed file), and unregisters it once it has been renamed or removed.
void registerTemporaryFile(const std::string& path);
void unregisterTemporaryFile(const std::string& path);

// A file made from a mkstemp pattern (ending in "XXXXXX"), opened for
// writing with mode 0600 and close-on-exec. It is removed when the object
// goes away, unless keep() was called (after it was renamed into place).
class TemporaryFile {
public:
    // Check valid() afterwards; on failure errno tells why.
    explicit TemporaryFile(std::string pattern);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool valid() const { return created_; }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // Closes the descriptor; returns close()'s result.
    int close();
    // The file has been moved into place (or is wanted): do not remove it.
    void keep();

private:
    std::string path_;
    UniqueFd fd_;
    bool created_ = false;
    bool kept_ = false;
};

// A directory made from a mkdtemp pattern (ending in "XXXXXX"); removed with
// everything in it when the object goes away.
class TemporaryDirectory {
public:
    // Check valid() afterwards; on failure errno tells why.
    explicit TemporaryDirectory(std::string pattern);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    bool valid() const { return created_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool created_ = false;
};

// Removes `path` and, when it is a directory, everything below it, without
// following symbolic links. True when nothing is left.
bool removeTree(const std::string& path);

}  // namespace keldra
