#include "util/temp_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace keldra {
namespace {

// Paths of the temporary files and directories alive in this process.
std::mutex gRegistryLock;
std::vector<std::string>& registry() {
    static std::vector<std::string> paths;
    return paths;
}

void registerPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    registry().push_back(path);
}

void unregisterPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    auto& paths = registry();
    auto found = std::find(paths.rbegin(), paths.rend(), path);
    if (found != paths.rend()) {
        paths.erase(std::next(found).base());
    }
}

int removeEntry(const char* path, const struct stat* /*info*/, int type, struct FTW* /*where*/) {
    if (type == FTW_DP) {
        ::rmdir(path);
    } else {
        ::unlink(path);
    }
    return 0;  // go on with the rest whatever happened
}

std::vector<char> writable(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

}  // namespace

bool removeTree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    if (S_ISDIR(info.st_mode)) {
        ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    } else {
        ::unlink(path.c_str());
    }
    return ::lstat(path.c_str(), &info) != 0;
}

void removeRegisteredTemporaries() {
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        paths.swap(registry());
    }
    // Newest first: files inside a temporary directory go before it.
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        removeTree(*path);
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
    registerPath(path_);
}

TemporaryFile::~TemporaryFile() {
    fd_.reset();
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
    registerPath(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
    if (created_) {
        removeTree(path_);
        unregisterPath(path_);
    }
}

}  // namespace keldra
