/*
 * Tracks temporary paths so that three routes can remove them: the owning object when it goes
 * away, removeRegisteredTemporaries on a fatal exit, and the handler that
 * removeTemporariesOnSignals installs. Registration and unregistration run under gRegistryLock and
 * put short paths in fixed slots and longer ones in an overflow list. The handler reads only the
 * slots, and relies on each slot's state to tell a finished path from one being written.
 */
#include "util/temp_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace keldra {
namespace {

// The registry lives in fixed storage that a signal handler can read
// without allocating or locking: a slot is published (kLive) only once its
// path is complete, and taken back (kClaimed) before its path changes.
// Paths that do not fit a slot go to an overflow list that only ordinary
// code (the fatal printers) empties.
enum SlotState : int { kFree = 0, kClaimed = 1, kLive = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    bool directory = false;
    char path[PATH_MAX];
};

// Only this many paths are seen by the signal handler; the 65th live registration goes to the
// overflow list.
constexpr size_t kSlots = 64;
Slot gSlots[kSlots];

struct Overflow {
    std::string path;
    bool directory;
};

std::mutex gRegistryLock;
std::vector<Overflow>& overflow() {
    static std::vector<Overflow> paths;
    return paths;
}

void registerPath(const std::string& path, bool directory) {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    // The slot must also hold the NUL: with PATH_MAX 4096, as on Linux, a 4095-character path fits
    // and a 4096-character one goes to overflow.
    if (path.size() < PATH_MAX) {
        for (Slot& slot : gSlots) {
            if (slot.state.load(std::memory_order_relaxed) != kFree) {
                continue;
            }
            slot.state.store(kClaimed, std::memory_order_relaxed);
            std::memcpy(slot.path, path.c_str(), path.size() + 1);
            slot.directory = directory;
            // This release store pairs with the handler's acquire load, so a handler that sees
            // kLive also sees the whole path and the directory flag.
            slot.state.store(kLive, std::memory_order_release);
            return;
        }
    }
    overflow().push_back({path, directory});
}

void unregisterPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    // The newest registration of the path goes first.
    for (size_t i = kSlots; i-- > 0;) {
        Slot& slot = gSlots[i];
        if (slot.state.load(std::memory_order_acquire) == kLive && path == slot.path) {
            slot.state.store(kClaimed, std::memory_order_relaxed);
            slot.path[0] = '\0';
            slot.state.store(kFree, std::memory_order_release);
            return;
        }
    }
    auto& paths = overflow();
    for (size_t i = paths.size(); i-- > 0;) {
        if (paths[i].path == path) {
            paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// nftw is called with FTW_DEPTH, so a directory arrives as FTW_DP only after everything below it
// has been visited, when rmdir can succeed.
int removeEntry(const char* path, const struct stat* /*info*/, int type, struct FTW* /*where*/) {
    if (type == FTW_DP) {
        ::rmdir(path);
    } else {
        ::unlink(path);
    }
    return 0;  // go on with the rest whatever happened
}

// mkostemp and mkdtemp rewrite the trailing XXXXXX in place, so they need a mutable NUL-terminated
// copy of the pattern.
std::vector<char> writable(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

constexpr int kRemovalSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Async-signal-safe: reads published slots and unlinks; files go first, and
// a directory only when that leaves it empty.
void removeTemporariesAndDie(int sig) {
    // The overflow list is not read here; the handler removes only paths held in slots.
    for (bool directories : {false, true}) {
        for (Slot& slot : gSlots) {
            if (slot.state.load(std::memory_order_acquire) != kLive || slot.directory != directories) {
                continue;
            }
            if (directories) {
                ::rmdir(slot.path);
            } else {
                ::unlink(slot.path);
            }
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void registerTemporaryFile(const std::string& path) { registerPath(path, false); }

void unregisterTemporaryFile(const std::string& path) { unregisterPath(path); }

void removeTemporariesOnSignals() {
    for (int sig : kRemovalSignals) {
        struct sigaction previous {};
        // If the old disposition cannot be read, the handler is installed anyway.
        if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = removeTemporariesAndDie;
        sigemptyset(&action.sa_mask);
        // All three removal signals are blocked while the handler runs, so a second one cannot
        // start another pass. The signal raised again after SIG_DFL stays pending until the
        // handler returns.
        for (int other : kRemovalSignals) {
            sigaddset(&action.sa_mask, other);
        }
        ::sigaction(sig, &action, nullptr);
    }
}

bool removeTree(const std::string& path) {
    struct stat info {};
    // A path that does not exist counts as removed; any other lstat failure returns false without
    // trying.
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    if (S_ISDIR(info.st_mode)) {
        ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    } else {
        ::unlink(path.c_str());
    }
    // Whatever the removal calls reported, a fresh lstat decides: true when it fails.
    return ::lstat(path.c_str(), &info) != 0;
}

void removeRegisteredTemporaries() {
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        for (Slot& slot : gSlots) {
            if (slot.state.load(std::memory_order_acquire) == kLive) {
                paths.emplace_back(slot.path);
                slot.state.store(kClaimed, std::memory_order_relaxed);
                slot.path[0] = '\0';
                slot.state.store(kFree, std::memory_order_release);
            }
        }
        for (Overflow& entry : overflow()) {
            paths.push_back(std::move(entry.path));
        }
        overflow().clear();
    }
    // Directories go last, after whatever is registered inside them;
    // removeTree takes a directory with its content.
    for (const std::string& path : paths) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            ::unlink(path.c_str());
        }
    }
    for (const std::string& path : paths) {
        removeTree(path);
    }
}

TemporaryFile::TemporaryFile(std::string pattern) {
    std::vector<char> buffer = writable(pattern);
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    path_ = buffer.data();
    fd_ = UniqueFd(fd);
    created_ = true;
    registerPath(path_, false);
}

TemporaryFile::~TemporaryFile() {
    fd_.reset();
    // A kept file was already unregistered by keep(), so here both the file and the registry are
    // left alone.
    if (created_ && !kept_) {
        ::unlink(path_.c_str());
        unregisterPath(path_);
    }
}

int TemporaryFile::close() { return fd_.reset(); }

void TemporaryFile::keep() {
    if (created_ && !kept_) {
        kept_ = true;
        unregisterPath(path_);
    }
}

TemporaryDirectory::TemporaryDirectory(std::string pattern) {
    std::vector<char> buffer = writable(pattern);
    if (::mkdtemp(buffer.data()) == nullptr) {
        return;
    }
    path_ = buffer.data();
    created_ = true;
    registerPath(path_, true);
}

TemporaryDirectory::~TemporaryDirectory() {
    if (created_) {
        // removeTree takes the directory with all its content, files registered inside it
        // included, before the entry is dropped.
        removeTree(path_);
        unregisterPath(path_);
    }
}

}  // namespace keldra
