// The kernel headers package: finding a kernel source or headers tree on the
// host and packing what a module build needs into one gzip-compressed tar
// file, for the build service.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/handles.h"
#include "util/temp_files.h"

namespace keldra {

// Where the package is made and the names it uses, process-wide. The
// package is an unnamed file in /tmp where the file system allows it, so
// nothing of it outlives the run however the run ends; a file named from
// kPackagePattern otherwise.
inline constexpr const char* kPackageDirectory = "/tmp";
inline constexpr const char* kPackagePattern = "/tmp/keldra-tesk.XXXXXX";
inline constexpr const char* kProcVersionCopyName = "keldra-proc-version";
// The name used when the tree came from kernelDir (the leading "/" is part
// of the name; the member is still "./tmp/" followed by the plain name).
inline constexpr const char* kProcVersionCopyNameForKernelDir = "/keldra-proc-version-dont-use";
inline constexpr const char* kBootKernelHeader = "/boot/kernel.h";
// Paths at least this long are refused.
inline constexpr size_t kHeaderPathLimit = 20480;

// The process-wide results of createHeaderPackage, read by the driver and
// the upload.
struct HeaderPackageState {
    // A path that opens the package once packing has started:
    // "/proc/self/fd/<n>" for an unnamed file, else the named file's path.
    std::string headerPackagePath;
    // The name of the /proc/version copy in the package's "./tmp/".
    std::string procVersionName;
    // The open package; closing an unnamed one is its removal.
    UniqueFd packageFd;
    // The named package, where /tmp cannot hold unnamed files; registered,
    // so a fatal error or a termination signal removes it too.
    std::unique_ptr<TemporaryFile> namedPackage;
};

HeaderPackageState& headerPackageState();

// Removes the package (if any) and empties the record.
void resetHeaderPackageState();

// Finds the kernel tree (kernelDir when set, otherwise the first valid
// candidate below /lib/modules and /usr/src/kernels) and packs it. Returns 0
// when the package was built, 1 otherwise (after printing why). Once the
// package is made, a tree that a distribution script assembled is removed.
int createHeaderPackage();

// Removes the package (closing it, or unlinking a named one) with a debug
// trace, then forgets it. What is already gone is skipped silently. The driver calls it at the end
// of every retrieval that made a package.
void removeHeaderPackageFiles();

// 1 when `dir` can be entered and holds ".config" and "Makefile", else 0.
// The current directory is the same afterwards.
int checkForSource(const std::string& dir);

// 1 when `name` opens for reading (relative to the current directory),
// else 0 after saying the file is required.
int haveRequiredFile(const char* name);

// 1 when the command `name` is found in PATH, as `which` finds it (its path
// is printed on standard output, as `which` prints it), else 0.
int commandInPath(const char* name);

}  // namespace keldra
