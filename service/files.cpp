/*
 * Filesystem helpers for the service: removing and re-owning whole trees, creating nested
 * directories, copying streams, syncing a directory, opening paths confined beneath a directory,
 * and bounded reads. emptyDirectory and chownEntries walk a tree through directory descriptors
 * with O_NOFOLLOW, take over the descriptor they are given, and recurse into each subdirectory.
 * removeTree and chownTree are their entry points by path.
 */
#include "service/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/handles.h"

namespace keldra::service {
namespace {

// Empties the directory open at `dirFd` (which this call takes over).
bool emptyDirectory(int dirFd) {
    // On success fdopendir owns the descriptor; on failure it is still ours, so it is closed by
    // hand.
    UniqueDir dir(::fdopendir(dirFd));
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    int fd = ::dirfd(dir.get());
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Each entry is unlinked first, and only EISDIR leads to recursion; ENOENT means it is
        // already gone.
        if (::unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT) {
            continue;
        }
        if (errno != EISDIR) {
            return false;
        }
        // With O_NOFOLLOW, an entry swapped for a symlink fails to open (ELOOP) and is not
        // followed out of the tree. The recursive call owns the new descriptor.
        int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || !emptyDirectory(child)) {
            return false;
        }
        if (::unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return true;
}

// Changes the owner of everything in the directory open at `dirFd` (which
// this call takes over), depth first.
bool chownEntries(int dirFd, uid_t uid, gid_t gid) {
    UniqueDir dir(::fdopendir(dirFd));
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    int fd = ::dirfd(dir.get());
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // AT_SYMLINK_NOFOLLOW changes a symlink itself, not its target. Each entry is re-owned
        // before any descent into it.
        if (::fchownat(fd, entry->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            if (!chownEntries(child, uid, gid)) {
                return false;
            }
        } else if (errno != ENOTDIR && errno != ELOOP) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The root is re-owned first; a root that is a file or a symlink counts as done.
bool chownTree(const std::string& path, uid_t uid, gid_t gid) {
    if (::lchown(path.c_str(), uid, gid) != 0) {
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOTDIR || errno == ELOOP;
    }
    return chownEntries(fd, uid, gid);
}

// Creates each prefix that ends before a slash, skipping empty ones and ones ending in a slash.
// "/a//b" tries "/a" and "/a//b"; "a/" tries only "a". An existing prefix is accepted only if stat
// shows a directory, and stat follows symlinks. mode is subject to the umask.
bool makeDirectories(const std::string& path, mode_t mode) {
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        partial = path.substr(0, slash);
        start = slash + 1;
        if (partial.empty() || partial.back() == '/') {
            continue;
        }
        if (::mkdir(partial.c_str(), mode) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            return false;
        }
        struct stat info {};
        if (::stat(partial.c_str(), &info) != 0) {
            return false;
        }
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

// A missing path counts as removed. On Linux, unlink of a directory fails with EISDIR, which leads
// to emptying it and then rmdir.
bool removeTree(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR) {
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !emptyDirectory(fd)) {
        return false;
    }
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Returns the bytes copied, or -1 with errno set. Short writes are continued, EINTR is retried,
// and a write of 0 is reported as ENOSPC.
int64_t copyStream(int in, int out) {
    char buffer[65536];
    int64_t total = 0;
    for (;;) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            return total;
        }
        const char* data = buffer;
        size_t left = static_cast<size_t>(got);
        while (left > 0) {
            ssize_t written = ::write(out, data, left);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                if (written == 0) {
                    errno = ENOSPC;
                }
                return -1;
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
        total += got;
    }
}

// An fsync on the directory makes the creations and renames in it durable; failures are ignored.
void syncDirectory(const std::string& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        ::fsync(dir.get());
    }
}

// Returns the descriptor, or -1 with errno from openat2. RESOLVE_BENEATH rejects absolute paths
// and ".." escapes, and RESOLVE_NO_SYMLINKS rejects any symlink component. A mode is passed only
// with O_CREAT because openat2 rejects a nonzero mode otherwise. EINTR and EAGAIN get up to 8
// tries.
int openBeneath(int dirFd, const std::string& path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup; a few more tries settle it.
    long fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    return static_cast<int>(fd);
}

std::string describeError(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

// Reads until the limit or end-of-file; on a read error it keeps the bytes read so far and reports
// errno in `error`. The full limit is allocated up front and shrunk at the end.
std::string readUpTo(int fd, size_t limit, int& error) {
    error = 0;
    std::string text(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

}  // namespace keldra::service
