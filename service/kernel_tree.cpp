/*
 * Inspects an unpacked kernel headers tree through a directory descriptor and ties it to the
 * host's header set for the same release. treeRelease reads the tree's release with readBeneath,
 * and isSafeRelease checks every release before hostHeaderSet puts it into a host path.
 * completionsFor gathers host files through hostFiles (the top level, plus everything below
 * tools/) and keeps those the tree lacks. treeMatchesHostSet walks the tree with matchDirectory
 * and compares each regular file's size and then its bytes through sameBytes. On the tree side
 * files are reached with openBeneath and fstatat without following links; on the host side plain
 * paths are used and links are followed.
 */
#include "service/kernel_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/files.h"
#include "util/handles.h"

namespace keldra::service {
namespace {

// How much of a tree's release files is read.
constexpr size_t kMaxReleaseFile = 4096;
// The host side is trusted, but a bound keeps a mistake from running away.
constexpr size_t kMaxCompletions = 4096;
// Bounds recursion on both sides: deeper host directories add nothing, and a deeper tree entry
// counts as a difference.
constexpr int kMaxDepth = 64;

// The start of a file below `dirFd`, read without following links.
std::string readBeneath(int dirFd, const std::string& path, size_t limit) {
    // A failed open, a file that is not regular, or a read error gives empty or partial text;
    // callers treat empty as absent.
    UniqueFd fd(openBeneath(dirFd, path, O_RDONLY));
    if (!fd) {
        return {};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    // A read error keeps what came before it.
    int error = 0;
    return readUpTo(fd.get(), limit, error);
}

// UTS_RELEASE's value in the text of utsrelease.h.
std::string utsRelease(std::string_view header) {
    // The value is the text between the quote after the define and the next quote; a define
    // without a closing quote gives empty.
    constexpr std::string_view kDefine = "#define UTS_RELEASE \"";
    size_t start = header.find(kDefine);
    if (start == std::string_view::npos) {
        return {};
    }
    start += kDefine.size();
    size_t end = header.find('"', start);
    return end == std::string_view::npos ? std::string()
                                         : std::string(header.substr(start, end - start));
}

// Reads a chunk from a, then exactly as many bytes from b, and compares them; both descriptors are
// used from their current offsets. At a's end (n == 0) the one-byte read checks that b has ended
// too.
bool sameBytes(int a, int b) {
    std::string left(65536, '\0');
    std::string right(65536, '\0');
    for (;;) {
        ssize_t n = ::read(a, left.data(), left.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        size_t got = 0;
        while (got < static_cast<size_t>(n)) {
            ssize_t m = ::read(b, right.data() + got, static_cast<size_t>(n) - got);
            if (m < 0 && errno == EINTR) {
                continue;
            }
            // b ending early (0) or failing counts as a difference, not as an error of its own.
            if (m <= 0) {
                return false;
            }
            got += static_cast<size_t>(m);
        }
        if (std::memcmp(left.data(), right.data(), got) != 0) {
            return false;
        }
        if (n == 0) {
            char extra = 0;
            return ::read(b, &extra, 1) == 0;
        }
    }
}

// The regular files below the host directory `dir` (links followed), as
// paths relative to `base`.
void hostFiles(const std::string& dir, const std::string& relative, int depth, bool recurse,
               std::vector<std::string>& found) {
    UniqueDir listing(::opendir(dir.c_str()));
    // An unreadable directory, or one deeper than kMaxDepth, adds nothing: callers see fewer
    // candidates, not a failure.
    if (!listing || depth > kMaxDepth) {
        return;
    }
    while (struct dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        // Once kMaxCompletions paths are found, the remaining entries are skipped, though the
        // listing is still read to its end.
        if (name == "." || name == ".." || found.size() >= kMaxCompletions) {
            continue;
        }
        std::string path = dir + "/" + name;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat info {};
        // stat follows links, so a link to a file is listed and a link to a directory is entered
        // when recursing; a dangling link is skipped.
        if (::stat(path.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            found.push_back(rel);
        } else if (S_ISDIR(info.st_mode) && recurse) {
            hostFiles(path, rel, depth + 1, true, found);
        }
    }
}

// Walks the tree's directory open at `dirFd` (taken over) and compares each
// entry with the host set's; false at the first difference.
bool matchDirectory(int dirFd, const std::string& hostSet, const std::string& relative, int depth,
                    std::string& difference) {
    // The descriptor is owned from here on: it is closed by hand when fdopendir fails, and by
    // UniqueDir once the stream exists.
    UniqueDir listing(::fdopendir(dirFd));
    if (!listing) {
        ::close(dirFd);
        difference = relative.empty() ? "." : relative;
        return false;
    }
    int fd = ::dirfd(listing.get());
    while (struct dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string rel = relative.empty() ? name : relative + "/" + name;
        // rel carries the whole relative path, so only the top-level tmp is skipped; "a/tmp" is
        // still compared.
        if (rel == "tmp") {
            continue;  // the client's /proc/version copy
        }
        // Set before the checks so that every false return below names this entry; a nested call
        // overwrites it with the deeper path it failed on.
        difference = rel;
        struct stat info {};
        // Links are not followed, so a symbolic link in the tree is neither directory nor regular
        // file and fails at the next check.
        if (depth > kMaxDepth || ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            int child = openBeneath(fd, name, O_RDONLY | O_DIRECTORY);
            if (child < 0 || !matchDirectory(child, hostSet, rel, depth + 1, difference)) {
                return false;
            }
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            return false;
        }
        UniqueFd ours(openBeneath(fd, name, O_RDONLY));
        UniqueFd theirs(::open((hostSet + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC));
        struct stat host {};
        // The sizes are compared first, so sameBytes runs only on files of equal length. Only the
        // tree's entries are walked: a host file the tree lacks does not make a difference.
        if (!ours || !theirs || ::fstat(theirs.get(), &host) != 0 || !S_ISREG(host.st_mode) ||
            host.st_size != info.st_size || !sameBytes(ours.get(), theirs.get())) {
            return false;
        }
    }
    // An empty difference comes only with true.
    difference.clear();
    return true;
}

}  // namespace

bool isSafeRelease(std::string_view release) {
    // "6.8.0-1-generic" passes; "../x" fails on its first character and "a/b" on '/'.
    if (release.empty() || release.size() > 64 || release.front() == '.' ||
        release.front() == '-') {
        return false;
    }
    return std::all_of(release.begin(), release.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '+' || c == '-';
    });
}

std::string releaseOfVersionLine(std::string_view line) {
    constexpr std::string_view kPrefix = "Linux version ";
    if (!line.starts_with(kPrefix)) {
        return {};
    }
    line.remove_prefix(kPrefix.size());
    // "Linux version 6.8.0 (builder@host) #1" gives "6.8.0"; with no space after the release, the
    // rest of the line is taken.
    return std::string(line.substr(0, line.find(' ')));
}

std::optional<std::string> treeRelease(int treeFd, std::string& problem) {
    std::string release =
        utsRelease(readBeneath(treeFd, "include/generated/utsrelease.h", kMaxReleaseFile));
    if (release.empty()) {
        std::string text = readBeneath(treeFd, "include/config/kernel.release", kMaxReleaseFile);
        // find('\n') gives npos for a file without a newline, so the whole text is kept.
        release = text.substr(0, text.find('\n'));
    }
    if (release.empty()) {
        problem =
            "The package names no kernel release (include/generated/utsrelease.h or "
            "include/config/kernel.release).";
        return std::nullopt;
    }
    if (!isSafeRelease(release)) {
        problem = "The package's kernel release is not a usable name.";
        return std::nullopt;
    }
    return release;
}

std::string hostHeaderSet(const std::string& root, const std::string& release) {
    // Checked again here, so a name with '/' or a leading '.' never joins `root`.
    if (!isSafeRelease(release)) {
        return {};
    }
    std::string set = root + "/linux-headers-" + release;
    struct stat info {};
    // Both tests use stat, so links are followed; the Makefile must be a regular file.
    if (::stat(set.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ::stat((set + "/Makefile").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    return set;
}

std::vector<Completion> completionsFor(const std::string& hostSet, int treeFd) {
    std::vector<std::string> candidates;
    hostFiles(hostSet, "", 0, false, candidates);
    // The top level is listed without recursion, then tools/ recursively from depth 1 with the
    // "tools" prefix, giving paths such as "Makefile" and "tools/objtool/objtool".
    hostFiles(hostSet + "/tools", "tools", 1, true, candidates);
    // Sorted so the result does not depend on readdir order.
    std::sort(candidates.begin(), candidates.end());
    std::vector<Completion> missing;
    for (const std::string& path : candidates) {
        UniqueFd present(openBeneath(treeFd, path, O_PATH));
        // O_PATH only locates the path. Only ENOENT counts as missing: a path blocked by a link in
        // the tree, or any other error, is not completed.
        if (!present && errno == ENOENT) {
            missing.push_back({hostSet + "/" + path, path});
        }
    }
    return missing;
}

bool treeMatchesHostSet(int treeFd, const std::string& hostSet, std::string& difference) {
    // The directory stream reads from a fresh descriptor of the top.
    int top = openBeneath(treeFd, ".", O_RDONLY | O_DIRECTORY);
    // Failing to open the top names "." as the difference.
    if (top < 0) {
        difference = ".";
        return false;
    }
    // matchDirectory closes the descriptor it is given, which is why it gets the fresh one while
    // the caller's treeFd stays open.
    return matchDirectory(top, hostSet, "", 0, difference);
}

}  // namespace keldra::service
