#include "util/atomic_file.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "util/fd_io.h"
#include "util/handles.h"
#include "util/temp_files.h"
#include "util/text_file.h"

namespace keldra {
namespace {

// The content of a new file, in the order its parts are written.
using Parts = std::span<const std::string_view>;

size_t totalSize(Parts parts) {
    size_t size = 0;
    for (std::string_view part : parts) {
        size += part.size();
    }
    return size;
}

bool writeParts(int fd, Parts parts) {
    for (std::string_view part : parts) {
        if (!writeAll(fd, part)) {
            return false;
        }
    }
    return true;
}

constexpr const char* kNotRegularFile = "not a regular file";
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

AtomicWriteResult failure(const char* step, int error, const std::string& path,
                          const char* detail = nullptr) {
    return AtomicWriteResult{false, step, error, path, detail};
}

AtomicWriteResult success() { return AtomicWriteResult{true, {}, 0, {}, nullptr}; }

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

std::string baseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh temporary name: the prefix and six random characters.
std::string temporaryName() {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                            (static_cast<unsigned long>(::getpid()) << 20);
        for (unsigned char& c : random) {
            c = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ul + 1442695040888963407ul;
        }
    }
    std::string name(kTemporaryNamePrefix);
    for (unsigned char c : random) {
        name += kNameCharacters[c % kNameCharacters.size()];
    }
    return name;
}

// Removes the temporary files that writers killed before they finished
// left in the directory. A live writer holds an exclusive lock on its file
// until the file is in place, so only files whose lock can be taken go.
void removeStaleTemporaries(int dirFd) {
    int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return;
    }
    UniqueDir dir(::fdopendir(listFd));
    if (!dir) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> stale;
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (isTemporaryName(entry->d_name)) {
            stale.emplace_back(entry->d_name);
        }
    }
    for (const std::string& name : stale) {
        UniqueFd fd(::openat(dirFd, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        // Still the same file under that name?
        struct stat named {};
        if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            ::unlinkat(dirFd, name.c_str(), 0);
        }
    }
}

// Writes the content, sets mode and owner and flushes; `path` names the
// target in a failure.
AtomicWriteResult fill(int fd, Parts content, mode_t mode, const struct stat* like,
                       const std::string& path) {
    if (!writeParts(fd, content)) {
        return failure("write", errno, path);
    }
    if (::fchmod(fd, mode) != 0) {
        return failure("write", errno, path);
    }
    if (like && (like->st_uid != ::geteuid() || like->st_gid != ::getegid())) {
        // Only the superuser can hand a file to another owner; anyone else
        // keeps their own ownership, as a plain rewrite would.
        if (::fchown(fd, like->st_uid, like->st_gid) != 0 && errno != EPERM) {
            return failure("write", errno, path);
        }
        // chown clears set-id bits; put the mode back.
        ::fchmod(fd, mode);
    }
    if (::fsync(fd) != 0) {
        return failure("sync", errno, path);
    }
    return success();
}

// Gives the unnamed file `fd` the name `name` in `dirFd`: 0, or the error.
int linkUnnamed(int fd, int dirFd, const char* name) {
    if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) {
        return 0;
    }
    if (errno == EEXIST) {
        return errno;
    }
    // Without the capability AT_EMPTY_PATH needs, through /proc.
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, procPath, dirFd, name, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    return errno;
}

// A file that is a mount point of its own cannot be replaced by a rename;
// it is rewritten where it is. Room for the content is taken first, so a
// full file system fails before anything changed.
AtomicWriteResult rewriteInPlace(const std::string& path, Parts content, mode_t mode,
                                 bool keepMode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return failure("open", errno, path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return failure("open", errno, path);
    }
    if (!S_ISREG(info.st_mode)) {
        return failure("open", EINVAL, path, kNotRegularFile);
    }
    const size_t size = totalSize(content);
    if (size != 0) {
        int reserved = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size));
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
            return failure("write", reserved, path);
        }
    }
    if (!writeParts(fd.get(), content)) {
        return failure("write", errno, path);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return failure("write", errno, path);
    }
    if (!keepMode && ::fchmod(fd.get(), mode) != 0) {
        return failure("write", errno, path);
    }
    if (::fsync(fd.get()) != 0) {
        return failure("sync", errno, path);
    }
    return success();
}

// Gives a file a fresh hidden temporary name in the directory `dir` through
// `link` (called with a candidate name; 0 or the error), trying again when
// the name is taken. The name is registered for removal before it exists,
// so a terminating signal at any point removes it. Returns the name, or an
// empty one with `error` set and nothing registered.
template <typename Link>
std::string linkUnderTemporaryName(const std::string& dir, Link link, int& error) {
    error = EEXIST;
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
        std::string temp = temporaryName();
        registerTemporaryFile(dir + "/" + temp);
        error = link(temp.c_str());
        if (error == 0) {
            return temp;
        }
        unregisterTemporaryFile(dir + "/" + temp);
    }
    return {};
}

// Removes a temporary name that is no longer needed, and its registration.
void dropTemporaryName(int dirFd, const std::string& dir, const std::string& temp) {
    ::unlinkat(dirFd, temp.c_str(), 0);
    unregisterTemporaryFile(dir + "/" + temp);
}

// Outcome of putting an unnamed file in place: done (ok or failed), or the
// file system cannot name it and the named way must be taken.
struct Published {
    bool unsupported = false;
    AtomicWriteResult result;
};

Published publishUnnamed(int fd, int dirFd, const std::string& dir, const std::string& name,
                         const std::string& path, Parts content, mode_t mode,
                         bool keepMode) {
    // A new target takes the name directly.
    int error = linkUnnamed(fd, dirFd, name.c_str());
    if (error == 0) {
        return {false, success()};
    }
    if (error != EEXIST) {
        if (error == ENOENT || error == EPERM || error == EOPNOTSUPP) {
            return {true, {}};
        }
        return {false, failure("link", error, path)};
    }
    // An existing target: a short-lived temporary name, then a rename over
    // it. The name is registered before it exists, so a terminating signal
    // at any point removes it.
    std::string temp = linkUnderTemporaryName(
        dir, [fd, dirFd](const char* candidate) { return linkUnnamed(fd, dirFd, candidate); },
        error);
    if (temp.empty()) {
        if (error == ENOENT || error == EPERM || error == EOPNOTSUPP) {
            return {true, {}};
        }
        return {false, failure("link", error, path)};
    }
    if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        error = errno;
        dropTemporaryName(dirFd, dir, temp);
        if (error == EBUSY) {
            return {false, rewriteInPlace(path, content, mode, keepMode)};
        }
        return {false, failure("rename", error, path)};
    }
    unregisterTemporaryFile(dir + "/" + temp);
    return {false, success()};
}

// Replaces `path` with a file of mode `mode`; the new file takes its owner
// from `like` when given, otherwise the caller's ownership.
AtomicWriteResult replaceWith(const std::string& path, Parts content, mode_t mode,
                              const struct stat* like) {
    std::string dir = directoryOf(path);
    std::string name = baseNameOf(path);
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        return failure("open", errno, path);
    }
    removeStaleTemporaries(dirFd.get());

    UniqueFd unnamed(::openat(dirFd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed) {
        ::flock(unnamed.get(), LOCK_EX);
        AtomicWriteResult filled = fill(unnamed.get(), content, mode, like, path);
        if (!filled.ok) {
            return filled;
        }
        Published published = publishUnnamed(unnamed.get(), dirFd.get(), dir, name, path, content,
                                             mode, like != nullptr);
        if (!published.unsupported) {
            if (published.result.ok) {
                ::fsync(dirFd.get());  // make the new name durable
            }
            return published.result;
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return failure("open", errno, path);
    }

    // No unnamed files here: a named temporary file, locked against the
    // clean-up of other writers until it is in place.
    TemporaryFile temp(dir + "/" + std::string(kTemporaryNamePrefix) + "XXXXXX");
    if (!temp.valid()) {
        return failure("open", errno, path);
    }
    ::flock(temp.fd(), LOCK_EX);
    AtomicWriteResult filled = fill(temp.fd(), content, mode, like, path);
    if (!filled.ok) {
        return filled;
    }
    if (::renameat(AT_FDCWD, temp.path().c_str(), dirFd.get(), name.c_str()) != 0) {
        int error = errno;
        if (error == EBUSY) {
            return rewriteInPlace(path, content, mode, like != nullptr);
        }
        return failure("rename", error, path);
    }
    temp.keep();
    temp.close();
    ::fsync(dirFd.get());
    return success();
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

const char* failureReason(const AtomicWriteResult& result) {
    return result.detail ? result.detail : std::strerror(result.error);
}

std::string failureText(const AtomicWriteResult& result) {
    return result.step + " " + result.path + ": " + failureReason(result);
}

void printWriteFailure(const AtomicWriteResult& result) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failureText(result).c_str());
    std::fflush(stderr);
}

bool isTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryNameBytes || !name.starts_with(kTemporaryNamePrefix)) {
        return false;
    }
    name.remove_prefix(kTemporaryNamePrefix.size());
    return name.find_first_not_of(kNameCharacters) == std::string_view::npos;
}

AtomicWriteResult replaceFileAtomically(const std::string& path, std::string_view content,
                                        mode_t fileMode, unsigned flags) {
    const std::string_view parts[] = {content};
    return replaceFileAtomically(path, Parts(parts), fileMode, flags);
}

AtomicWriteResult replaceFileAtomically(const std::string& givenPath,
                                        std::span<const std::string_view> content, mode_t fileMode,
                                        unsigned flags) {
    std::string path = (flags & kFollowLinks) ? followLinks(givenPath) : givenPath;
    struct stat old {};
    bool existed = ::lstat(path.c_str(), &old) == 0;
    if (!existed && errno != ENOENT) {
        return failure("open", errno, path);  // a name too long, a file in the way
    }
    if (existed && S_ISDIR(old.st_mode)) {
        return failure("open", EISDIR, path);
    }
    if (existed && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
        // A device or a FIFO is never replaced by a plain file.
        return failure("open", EINVAL, path, kNotRegularFile);
    }
    if (existed && !S_ISLNK(old.st_mode) && ::access(path.c_str(), W_OK) != 0) {
        // Replacing needs only a writable directory; a file its caller may
        // not write is refused all the same.
        return failure("open", errno, path);
    }
    bool keep = existed && !S_ISLNK(old.st_mode) && (flags & kKeepExistingMode);
    mode_t mode = keep                     ? (old.st_mode & 07777)
                  : (flags & kExactMode) ? fileMode
                                           : (fileMode & ~currentUmask());
    return replaceWith(path, content, mode, keep ? &old : nullptr);
}

AtomicWriteResult copyFileAtomically(const std::string& from, const std::string& to) {
    TextFileFailure why;
    auto content = readTextFile(from, &why);
    if (!content) {
        int error = errno;
        return failure("open", error, from, error == EINVAL ? kNotRegularFile : nullptr);
    }
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) {
        return failure("open", errno, from);
    }
    const std::string_view parts[] = {*content};
    return replaceWith(to, Parts(parts), info.st_mode & 07777, &info);
}

AtomicWriteResult keepBackup(const std::string& from, const std::string& to) {
    struct stat info {};
    if (::stat(from.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<uint64_t>(info.st_size) <= kMaxTextFileBytes) {
        std::string dir = directoryOf(to);
        UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd) {
            // A second name for the current file under a temporary name,
            // then renamed over the backup: the backup is always whole.
            int error = 0;
            int into = dirFd.get();
            std::string temp = linkUnderTemporaryName(
                dir,
                [&from, into](const char* candidate) {
                    return ::linkat(AT_FDCWD, from.c_str(), into, candidate, AT_SYMLINK_FOLLOW) == 0
                               ? 0
                               : errno;
                },
                error);
            if (!temp.empty()) {
                bool renamed = ::renameat(into, temp.c_str(), AT_FDCWD, to.c_str()) == 0;
                // Also after a rename: one over a backup that already was
                // this very file (a run killed before it replaced `from`)
                // does nothing and leaves the temporary name.
                dropTemporaryName(into, dir, temp);
                if (renamed) {
                    ::fsync(into);
                    return success();
                }
            }
        }
    }
    // Another file system, no hard links there, or anything else in the
    // way: a copy, which also reports what is wrong.
    return copyFileAtomically(from, to);
}

}  // namespace keldra
