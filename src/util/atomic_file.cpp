#include "util/atomic_file.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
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

// Sets the new file's mode and owner and flushes it; `path` names the
// target in a failure.
AtomicWriteResult finish(int fd, mode_t mode, const struct stat* like, const std::string& path) {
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

// Copies the `size` bytes of the file `from` to the start of `to`.
bool copyContent(int from, off_t size, int to) {
    char buffer[65536];
    off_t at = 0;
    while (at < size) {
        size_t want = static_cast<size_t>(std::min<off_t>(size - at, sizeof buffer));
        ssize_t got = ::pread(from, buffer, want, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;  // the new file is shorter than what was written
            }
            return false;
        }
        if (!writeAll(to, std::string_view(buffer, static_cast<size_t>(got)))) {
            return false;
        }
        at += got;
    }
    return true;
}

// A file that is a mount point of its own cannot be replaced by a rename;
// it is rewritten where it is with the content of the new file `from`.
// Room for the content is taken first, so a full file system fails before
// anything changed.
AtomicWriteResult rewriteInPlace(const std::string& path, int from, off_t size, mode_t mode,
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
    if (size != 0) {
        int reserved = ::posix_fallocate(fd.get(), 0, size);
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
            return failure("write", reserved, path);
        }
    }
    if (!copyContent(from, size, fd.get())) {
        return failure("write", errno, path);
    }
    if (::ftruncate(fd.get(), size) != 0) {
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

Published publishUnnamed(int fd, off_t size, int dirFd, const std::string& dir,
                         const std::string& name, const std::string& path, mode_t mode,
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
            return {false, rewriteInPlace(path, fd, size, mode, keepMode)};
        }
        return {false, failure("rename", error, path)};
    }
    unregisterTemporaryFile(dir + "/" + temp);
    return {false, success()};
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

struct AtomicFileWriter::State {
    std::string path;  // the target
    std::string dir;
    std::string name;
    mode_t mode = 0;
    std::optional<struct stat> like;  // the file whose owner the new one takes
    UniqueFd dirFd;
    UniqueFd unnamed;                     // the new file, where it can be unnamed
    std::optional<TemporaryFile> named;   // otherwise a named temporary file
    off_t size = 0;                       // written so far
    off_t flushedUpTo = 0;                // handed to writeback so far
    std::optional<AtomicWriteResult> writeFailure;

    int fd() const { return named ? named->fd() : unnamed.get(); }

    // Makes the new file a named temporary file beside the target, locked
    // against the clean-up of other writers until it is in place; false
    // with errno set when it cannot be made.
    bool makeNamed() {
        named.emplace(dir + "/" + std::string(kTemporaryNamePrefix) + "XXXXXX");
        if (!named->valid()) {
            return false;
        }
        ::flock(named->fd(), LOCK_EX);
        return true;
    }
};

AtomicFileWriter::AtomicFileWriter() = default;
AtomicFileWriter::~AtomicFileWriter() = default;

AtomicWriteResult AtomicFileWriter::begin(const std::string& path, mode_t mode,
                                          const struct stat* like) {
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.path = path;
    s.dir = directoryOf(path);
    s.name = baseNameOf(path);
    s.mode = mode;
    if (like) {
        s.like = *like;
    }
    s.dirFd.reset(::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!s.dirFd) {
        return abandon(failure("open", errno, path));
    }
    removeStaleTemporaries(s.dirFd.get());
    // Read and write: a file that must be rewritten in place is copied from it.
    s.unnamed.reset(::openat(s.dirFd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!s.unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return abandon(failure("open", errno, path));
        }
        // No unnamed files here.
        if (!s.makeNamed()) {
            return abandon(failure("open", errno, path));
        }
        return success();
    }
    // Locked too: it is linked under a temporary name just before the
    // rename, and the lock keeps other writers' clean-up away from it.
    ::flock(s.unnamed.get(), LOCK_EX);
    return success();
}

AtomicWriteResult AtomicFileWriter::abandon(AtomicWriteResult result) {
    state_.reset();
    return result;
}

AtomicWriteResult AtomicFileWriter::open(const std::string& givenPath, mode_t fileMode,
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
    return begin(path, mode, keep ? &old : nullptr);
}

void AtomicFileWriter::discard() { state_.reset(); }

void AtomicFileWriter::write(std::string_view data) {
    if (!state_ || state_->writeFailure || data.empty()) {
        return;
    }
    State& s = *state_;
    if (!writeAll(s.fd(), data)) {
        s.writeFailure = failure("write", errno, s.path);
        return;
    }
    s.size += static_cast<off_t>(data.size());
    // A large file is handed to writeback as it grows, so the flush at the
    // end waits for little more than its last part.
    constexpr off_t kWritebackBytes = off_t{8} << 20;
    if (s.size - s.flushedUpTo >= kWritebackBytes) {
        ::sync_file_range(s.fd(), s.flushedUpTo, s.size - s.flushedUpTo, SYNC_FILE_RANGE_WRITE);
        s.flushedUpTo = s.size;
    }
}

AtomicWriteResult AtomicFileWriter::commit() {
    if (!state_) {
        return failure("open", EBADF, {});
    }
    std::unique_ptr<State> taken = std::move(state_);
    State& s = *taken;
    if (s.writeFailure) {
        return *s.writeFailure;
    }
    const struct stat* like = s.like ? &*s.like : nullptr;
    AtomicWriteResult finished = finish(s.fd(), s.mode, like, s.path);
    if (!finished.ok) {
        return finished;
    }
    if (!s.named) {
        Published published = publishUnnamed(s.unnamed.get(), s.size, s.dirFd.get(), s.dir, s.name,
                                             s.path, s.mode, like != nullptr);
        if (!published.unsupported) {
            if (published.result.ok) {
                ::fsync(s.dirFd.get());  // make the new name durable
            }
            return published.result;
        }
        // The file system makes unnamed files but cannot name them: the
        // content goes to a named temporary file after all.
        if (!s.makeNamed()) {
            return failure("open", errno, s.path);
        }
        if (!copyContent(s.unnamed.get(), s.size, s.named->fd())) {
            return failure("write", errno, s.path);
        }
        AtomicWriteResult refinished = finish(s.named->fd(), s.mode, like, s.path);
        if (!refinished.ok) {
            return refinished;
        }
    }
    if (::renameat(AT_FDCWD, s.named->path().c_str(), s.dirFd.get(), s.name.c_str()) != 0) {
        int error = errno;
        if (error == EBUSY) {
            return rewriteInPlace(s.path, s.named->fd(), s.size, s.mode, like != nullptr);
        }
        return failure("rename", error, s.path);
    }
    s.named->keep();
    s.named->close();
    ::fsync(s.dirFd.get());
    return success();
}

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

AtomicWriteResult replaceFileAtomically(const std::string& path,
                                        std::span<const std::string_view> content, mode_t fileMode,
                                        unsigned flags) {
    AtomicFileWriter writer;
    AtomicWriteResult opened = writer.open(path, fileMode, flags);
    if (!opened.ok) {
        return opened;
    }
    for (std::string_view part : content) {
        writer.write(part);
    }
    return writer.commit();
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
    AtomicFileWriter writer;
    AtomicWriteResult opened = writer.begin(to, info.st_mode & 07777, &info);
    if (!opened.ok) {
        return opened;
    }
    writer.write(*content);
    return writer.commit();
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
