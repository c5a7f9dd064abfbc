// Reading an uploaded kernel headers package (a gzip-compressed tar file)
// with libarchive, treating it as hostile: member names are made relative
// and checked before anything is written, ".." members, links that would
// lead out of the destination and device nodes, FIFOs and sockets refuse
// the whole package, absolute members are skipped, and a running count of
// members and bytes stops it past the limits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::service {

struct UnpackLimits {
    uint64_t maxBytes = 2ull << 30;  // file bytes unpacked, all members together
    uint64_t maxMembers = 200000;
};

// Where the package keeps its copy of the client's /proc/version: its tmp
// folder, under one of two names.
inline constexpr std::string_view kProcVersionMembers[] = {"tmp/keldra-proc-version",
                                                           "tmp/keldra-proc-version-dont-use"};

// A member name made relative ("./include/x.h" -> "include/x.h", "./" ->
// ""); none, with `problem` set, when it has a ".." component or is
// unusable (empty, a NUL byte, over 1024 bytes or 64 levels deep).
// `absolute` tells whether it started with "/".
std::optional<std::string> memberPath(std::string_view name, bool& absolute, std::string& problem);

// True when a symbolic link at `linkPath` (a member path) with `target`
// stays inside the tree: a relative target whose ".." components never
// climb above the tree's top.
bool linkStaysInside(std::string_view linkPath, std::string_view target);

// The kernel version line a package carries and what reading it all cost.
struct PackageScan {
    bool ok = false;
    std::string problem;      // plain words for the client when not ok
    std::string procVersion;  // the text of the package's /proc/version copy
    uint64_t members = 0;
    uint64_t bytes = 0;
};

// Reads the whole package without writing anything: it must be a gzip tar
// file within the limits that holds a /proc/version copy (at most 64 KiB).
PackageScan scanPackage(const std::string& path, const UnpackLimits& limits);

struct UnpackResult {
    bool ok = false;
    std::string problem;  // plain words for the client when not ok
    uint64_t members = 0;
    uint64_t bytes = 0;
    std::vector<std::string> skipped;  // absolute members left out (the first few)
};

// Called now and then with the compressed bytes read so far.
using UnpackProgress = std::function<void(uint64_t packageBytesRead)>;

// Unpacks the package into `destDir`, an empty directory whose path holds
// no symbolic link. Files get mode 0644 or 0755 (when the member has any
// execute bit), directories 0755; owners are not restored, times are.
UnpackResult unpackPackage(const std::string& path, const std::string& destDir,
                           const UnpackLimits& limits, const UnpackProgress& progress = {});

}  // namespace keldra::service
