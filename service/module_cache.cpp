/*
 * Keeps ready-made modules in per-key slot directories and serves them from there. find opens the
 * newest regular, non-dot file of a slot while holding a shared flock on the slot directory.
 * insert copies a source file into a dot-prefixed temporary in the slot, then, under an exclusive
 * flock, renames it into place and unlinks the slot's other module files. Both validate the key
 * first, so slotPath only ever joins hex digits and small integers. slotEntries is the listing
 * both rely on, and PendingFile removes the temporary on any early return from insert.
 */
#include "service/module_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "service/files.h"
#include "util/md5_hex.h"
#include "util/text_file.h"

namespace keldra::service {
namespace {

// Temporary files of inserts in progress start with this; lookups skip
// every name that starts with a dot.
constexpr const char* kInsertPrefix = ".insert.";

// Name and modification time of one module file, the sort key used by slotEntries.
struct SlotEntry {
    std::string name;
    struct timespec modified {};
};

// The module files of a slot (names without a leading dot), newest first.
std::vector<SlotEntry> slotEntries(const std::string& slot, int& error) {
    std::vector<SlotEntry> entries;
    error = 0;
    // On opendir failure the list is empty and error holds errno, so callers can tell an
    // unreadable slot from an empty one.
    UniqueDir dir(::opendir(slot.c_str()));
    if (!dir) {
        error = errno;
        return entries;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
        // This skips ".", ".." and the ".insert." temporaries, so a half-written copy is never
        // listed or picked.
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat info {};
        // With AT_SYMLINK_NOFOLLOW a symlink is stat'ed as a link and fails S_ISREG, so links and
        // directories are left out.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        entries.push_back({entry->d_name, info.st_mtim});
    }
    // Later modification time comes first, comparing seconds and then nanoseconds. Equal times
    // fall back to ascending name, so "a.ko" and "b.ko" stamped alike always give "a.ko" first.
    std::sort(entries.begin(), entries.end(), [](const SlotEntry& a, const SlotEntry& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) {
            return a.modified.tv_sec > b.modified.tv_sec;
        }
        if (a.modified.tv_nsec != b.modified.tv_nsec) {
            return a.modified.tv_nsec > b.modified.tv_nsec;
        }
        return a.name < b.name;
    });
    return entries;
}

// Removes a temporary file unless it was renamed into place.
class PendingFile {
public:
    // mkostemp needs a writable, NUL-terminated buffer ending in XXXXXX and rewrites those six
    // characters in place, so path_ is read back from the buffer. On failure path_ stays empty and
    // the destructor unlinks nothing.
    explicit PendingFile(const std::string& pattern) {
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        fd_ = UniqueFd(::mkostemp(buffer.data(), O_CLOEXEC));
        if (fd_) {
            path_ = buffer.data();
        }
    }
    ~PendingFile() {
        // The descriptor is closed first. The file is then removed only if the constructor created
        // it and commit was never called.
        fd_.reset();
        if (!path_.empty() && !committed_) {
            ::unlink(path_.c_str());
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // insert treats a non-zero result here as a write failure.
    int close() { return fd_.reset(); }
    void commit() { committed_ = true; }

private:
    UniqueFd fd_;
    std::string path_;
    bool committed_ = false;
};

// Takes the result by value so callers move it in with slot and path already set, which keeps them
// in the report.
CacheInsert insertFailure(CacheInsert result, const std::string& what, const std::string& path,
                          int error) {
    result.ok = false;
    result.error = what + " " + describeError(path, error);
    return result;
}

}  // namespace

// Exactly 32 characters, each 0-9 or a-f. Upper-case digits or any other length give false.
bool isFingerprint(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isValidKey(const CacheKey& key) {
    return isFingerprint(key.kernelMd5) &&
           (key.moduleType == kModuleTypeBackupdriver || key.moduleType == kModuleTypeLumo) &&
           (key.beta == 0 || key.beta == 1);
}

bool isModuleFileName(std::string_view name) {
    // A leading dot also rules out "." and "..". The 255 bound is the longest name this accepts.
    if (name.empty() || name.size() > 255 || name.front() == '.') {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        // Refuses '/', every byte below space (NUL included) and DEL. Bytes 0x80 and above pass.
        return c == '/' || byte < ' ' || byte == 0x7f;
    });
}

std::string_view kernelVersionLine(std::string_view procVersion) {
    // The last piece, as a reader that keeps only its last read sees it.
    std::string_view line;
    // Only the final piece survives the loop. If linePieces yields nothing, line stays empty.
    for (std::string_view piece : linePieces(procVersion, 4095)) {
        line = piece;
    }
    // When there is no '\n', find returns npos and substr keeps the whole piece.
    return line.substr(0, line.find('\n'));
}

std::string kernelFingerprint(std::string_view procVersion) {
    std::string_view line = kernelVersionLine(procVersion);
    // Pieces are at most 4095 characters long, so the size fits in int.
    return md5Hex(line.data(), static_cast<int>(line.size()));
}

ModuleCache::ModuleCache(std::string directory) : directory_(std::move(directory)) {}

std::string ModuleCache::slotPath(const CacheKey& key) const {
    // For example, moduleType 3 with beta 1 gives "<dir>/<md5>/3-1".
    return directory_ + "/" + key.kernelMd5 + "/" + std::to_string(key.moduleType) + "-" +
           std::to_string(key.beta);
}

CacheLookup ModuleCache::find(const CacheKey& key) const {
    CacheLookup lookup;
    if (!isValidKey(key)) {
        lookup.error = "invalid cache key";
        return lookup;
    }
    std::string slot = slotPath(key);
    // The slot directory's own descriptor serves as the lock handle. A missing slot (ENOENT) or a
    // non-directory path component (ENOTDIR) is a plain miss, leaving both module and error empty.
    UniqueFd slotLock(::open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!slotLock) {
        if (errno != ENOENT && errno != ENOTDIR) {
            lookup.error = "cannot open cache slot " + describeError(slot, errno);
        }
        return lookup;
    }
    // A listing made while an insert renames and removes entries may show
    // neither the old module nor the new one; inserts change the slot's
    // entries only under the exclusive lock.
    if (::flock(slotLock.get(), LOCK_SH) != 0) {
        lookup.error = "cannot lock cache slot " + describeError(slot, errno);
        return lookup;
    }
    int error = 0;
    std::vector<SlotEntry> entries = slotEntries(slot, error);
    if (error != 0) {
        lookup.error = "cannot read cache slot " + describeError(slot, error);
        return lookup;
    }
    if (entries.empty()) {
        return lookup;
    }
    // front() is the newest entry, by the sort in slotEntries.
    std::string path = slot + "/" + entries.front().name;
    // O_NOFOLLOW refuses a symlink at this name, and fstat checks the file actually opened rather
    // than the listed name.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        lookup.error = "cannot open cached module " + describeError(path, errno);
        return lookup;
    }
    // slotLock closes on return and releases the shared lock; the caller keeps only fd.
    lookup.module =
        CachedModule{entries.front().name, std::move(fd), static_cast<uint64_t>(info.st_size)};
    return lookup;
}

CacheInsert ModuleCache::insert(const CacheKey& key, const std::string& name,
                                const std::string& source) {
    CacheInsert result;
    if (!isValidKey(key)) {
        result.error = "invalid cache key";
        return result;
    }
    if (!isModuleFileName(name)) {
        result.error = "invalid module file name '" + name + "'";
        return result;
    }
    result.slot = slotPath(key);
    result.path = result.slot + "/" + name;

    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return insertFailure(std::move(result), "cannot open", source, errno);
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        return insertFailure(std::move(result), "cannot read", source, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        // A source that is not a regular file is reported with EINVAL's text.
        return insertFailure(std::move(result), "cannot read", source, EINVAL);
    }
    if (!makeDirectories(result.slot)) {
        return insertFailure(std::move(result), "cannot create", result.slot, errno);
    }

    // The temporary lives in the slot itself so the later rename stays within one filesystem. The
    // copy runs unlocked, so a long copy does not block lookups.
    PendingFile temp(result.slot + "/" + kInsertPrefix + "XXXXXX");
    if (temp.fd() < 0) {
        return insertFailure(std::move(result), "cannot create a file in", result.slot, errno);
    }
    if (copyStream(in.get(), temp.fd()) < 0) {
        // errno is saved at once, because building the message strings may allocate and change it.
        int error = errno;
        return insertFailure(std::move(result), "cannot copy", source + " into " + temp.path(),
                             error);
    }
    // mkostemp creates files as 0600, so the mode is widened here. The fsync comes before the
    // rename so the final name never points at unflushed data. Each step runs only if the previous
    // one succeeded.
    if (::fchmod(temp.fd(), 0644) != 0 || ::fsync(temp.fd()) != 0 || temp.close() != 0) {
        return insertFailure(std::move(result), "cannot write", temp.path(), errno);
    }

    // Serialise with other inserts into this slot, so that each one's clean-up
    // below cannot remove the module another just put in place.
    UniqueFd slotLock(::open(result.slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!slotLock || ::flock(slotLock.get(), LOCK_EX) != 0) {
        return insertFailure(std::move(result), "cannot lock", result.slot, errno);
    }
    // rename atomically replaces an existing file of the same name, so a lookup sees either the
    // old module or the new one.
    if (::rename(temp.path().c_str(), result.path.c_str()) != 0) {
        return insertFailure(std::move(result), "cannot rename into", result.path, errno);
    }
    // The temporary name no longer exists once renamed; commit stops the destructor from unlinking
    // it.
    temp.commit();
    int error = 0;
    // The listing skips dot names, so other inserts' temporaries survive and only module files of
    // another name go. A slot holding "old.ko" that receives "new.ko" loses "old.ko".
    for (const SlotEntry& entry : slotEntries(result.slot, error)) {
        if (entry.name != name) {
            ::unlink((result.slot + "/" + entry.name).c_str());
        }
    }
    ::fsync(slotLock.get());
    result.ok = true;
    return result;
}

}  // namespace keldra::service
