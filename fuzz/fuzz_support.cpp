/*
 * Gives the fuzz targets their file helpers: a scratch directory made on first request and removed
 * with its content at normal exit, whole-file writes and reads over raw descriptors, and emptying
 * or listing a directory. removeTree and emptyDirectory call each other to walk down the tree, and
 * both emptying and listing go through names.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "fuzz_check.h"

namespace keldra::fuzz {
namespace {

void removeTree(const std::string& path) {
    struct stat status;
    // lstat does not follow symbolic links, so a link to a directory is unlinked rather than
    // emptied.
    if (::lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        emptyDirectory(path);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> found;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
        return found;
    }
    // "." and ".." are skipped so removal never climbs out of the directory, and the sort makes a
    // listing comparable as a fixed string such as "agent_config\nagent_config.bak\n".
    while (struct dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            found.push_back(name);
        }
    }
    ::closedir(handle);
    std::sort(found.begin(), found.end());
    return found;
}

struct Scratch {
    std::string path;
    Scratch() {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/keldra-fuzz.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp /tmp/keldra-fuzz.XXXXXX");
            std::abort();
        }
        path = pattern;
    }
    ~Scratch() { removeTree(path); }
};

}  // namespace

const std::string& scratchDirectory() {
    // A function-local static is built on first call and destroyed at normal process exit, which
    // runs removeTree on the directory.
    static Scratch scratch;
    return scratch.path;
}

bool writeScratchFile(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        // A zero-byte write counts as failure so the loop cannot spin forever.
        if (written <= 0) {
            ::close(fd);
            return false;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return ::close(fd) == 0;
}

std::string readScratchFile(const std::string& path, bool& ok) {
    ok = false;
    std::string content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return content;
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // On a read error the bytes read so far are returned with ok still false.
        if (got < 0) {
            ::close(fd);
            return content;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    ok = true;
    return content;
}

void emptyDirectory(const std::string& dir) {
    for (const std::string& name : names(dir)) {
        removeTree(dir + "/" + name);
    }
}

std::string listDirectory(const std::string& dir) {
    std::string listing;
    for (const std::string& name : names(dir)) {
        listing += name + "\n";
    }
    return listing;
}

}  // namespace keldra::fuzz

// The targets that write files are linked with -Wl,--wrap=fsync: a flush to
// the disk takes milliseconds and would cut the executions a hundredfold,
// while what is written and where is unchanged. A bad descriptor still fails.
extern "C" int __wrap_fsync(int fd) { return ::fcntl(fd, F_GETFD) == -1 ? -1 : 0; }
