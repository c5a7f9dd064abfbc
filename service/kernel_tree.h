// An unpacked kernel headers tree and the service host's own header sets.
// A header package carries a kernel's build files but not every host tool
// its build system runs (Debian's, for one, has no tools/objtool/objtool,
// and its Makefile includes the -common tree by absolute path), so a build
// completes the tree from the service host's header set for the same
// kernel release, read-only. The same set tells whether a package is an
// unaltered copy of it, which decides whether its module may be shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::service {

// A kernel release usable in a path: 1 to 64 of [A-Za-z0-9._+-], not
// starting with '.' or '-'.
bool isSafeRelease(std::string_view release);

// The release named by a /proc/version line ("Linux version <release> ...");
// empty when the line does not have that form.
std::string releaseOfVersionLine(std::string_view line);

// The release an unpacked tree (open at `treeFd`) was configured for:
// UTS_RELEASE of include/generated/utsrelease.h, else the first line of
// include/config/kernel.release. None, with `problem` set, when neither
// holds a safe release. Files are read without following links.
std::optional<std::string> treeRelease(int treeFd, std::string& problem);

// The service host's header set for `release`: <root>/linux-headers-<release>
// when it is a directory with a Makefile; empty otherwise.
std::string hostHeaderSet(const std::string& root, const std::string& release);

// A host file a build sees at `treePath` inside the unpacked tree.
struct Completion {
    std::string hostPath;
    std::string treePath;
};

// The host build tools and settings the tree lacks: the regular files at
// the top of the host set and below its tools/ directory (links on the
// host side followed) whose path does not exist in the tree.
std::vector<Completion> completionsFor(const std::string& hostSet, int treeFd);

// True when every file of the unpacked tree, its tmp/ folder aside, is a
// regular file with the same bytes as the host set's file at the same path.
// Otherwise false, with `difference` naming the first path that differs.
bool treeMatchesHostSet(int treeFd, const std::string& hostSet, std::string& difference);

}  // namespace keldra::service
