#include "util/atomic_file.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/fd_io.h"
#include "util/handles.h"
#include "util/temp_files.h"

namespace keldra {
namespace {

AtomicWriteResult failure(const char* step, int error) {
    return AtomicWriteResult{false, step, error};
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::string directoryOf(const std::string& path) {
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return ::dirname(copy.data());
}

// Replaces `path`; the new file takes mode and owner from `like` when given,
// otherwise `newFileMode` less the umask and the caller's ownership.
AtomicWriteResult replaceWith(const std::string& path, std::string_view content, mode_t newFileMode,
                              const struct stat* like) {
    bool existed = like != nullptr;
    struct stat old {};
    if (like) {
        old = *like;
    }

    TemporaryFile temp(path + ".XXXXXX");
    if (!temp.valid()) {
        return failure("open", errno);
    }
    if (!writeAll(temp.fd(), content)) {
        return failure("write", errno);
    }
    mode_t mode = existed ? (old.st_mode & 07777) : (newFileMode & ~currentUmask());
    if (::fchmod(temp.fd(), mode) != 0) {
        return failure("write", errno);
    }
    if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only the superuser can hand a file to another owner; anyone else
        // keeps their own ownership, as a plain rewrite would.
        if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
            return failure("write", errno);
        }
        // chown clears set-id bits; put the mode back.
        ::fchmod(temp.fd(), mode);
    }
    if (::fsync(temp.fd()) != 0) {
        return failure("sync", errno);
    }
    if (temp.close() != 0) {
        return failure("write", errno);
    }
    if (::rename(temp.path().c_str(), path.c_str()) != 0) {
        return failure("rename", errno);
    }
    temp.keep();
    // Make the rename itself durable.
    UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        ::fsync(dir.get());
    }
    return AtomicWriteResult{true, {}, 0};
}

// The path a chain of symbolic links at `path` ends in (the last link's
// target may not exist yet).
std::string followLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return path;
        }
        std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        ssize_t length = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (length < 0) {
            return path;
        }
        std::string next(target.data(), static_cast<size_t>(length));
        path = next.starts_with('/') ? next : directoryOf(path) + "/" + next;
    }
    return path;
}

}  // namespace

AtomicWriteResult replaceFileAtomically(const std::string& givenPath, std::string_view content,
                                        mode_t fileMode, unsigned flags) {
    std::string path = (flags & kFollowLinks) ? followLinks(givenPath) : givenPath;
    struct stat old {};
    bool existed = ::lstat(path.c_str(), &old) == 0;
    if (existed && S_ISDIR(old.st_mode)) {
        return failure("open", EISDIR);
    }
    if (existed && !S_ISLNK(old.st_mode) && ::access(path.c_str(), W_OK) != 0) {
        // Replacing needs only a writable directory; a file its caller may
        // not write is refused all the same.
        return failure("open", errno);
    }
    bool keep = existed && !S_ISLNK(old.st_mode) && (flags & kKeepExistingMode);
    return replaceWith(path, content, fileMode, keep ? &old : nullptr);
}

AtomicWriteResult copyFileAtomically(const std::string& from, const std::string& to) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) {
        return failure("open", errno);
    }
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) {
        return failure("open", errno);
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(source.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure("open", errno);
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    return replaceWith(to, content, info.st_mode & 07777, &info);
}

}  // namespace keldra
