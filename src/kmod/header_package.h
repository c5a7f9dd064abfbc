// The kernel headers package: finding a kernel source or headers tree on the
// host and packing what a module build needs into one gzip-compressed tar
// file in a fresh temporary directory, for the build service.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/temp_files.h"

namespace keldra {

// Where the package is made and the names it uses, process-wide.
inline constexpr const char* kHeaderTempDirPattern = "/tmp/keldra-tesk.XXXXXX";
inline constexpr const char* kPackageName = "kernel-headers.tar";
inline constexpr const char* kProcVersionCopyName = "keldra-proc-version";
// The name used when the tree came from kernelDir (the leading "/" is part
// of the name; the path "<dir>/tmp/" + name still names a file in tmp).
inline constexpr const char* kProcVersionCopyNameForKernelDir = "/keldra-proc-version-dont-use";
inline constexpr const char* kBootKernelHeader = "/boot/kernel.h";
// Paths at least this long are refused.
inline constexpr size_t kHeaderPathLimit = 20480;

// The process-wide results of createHeaderPackage, read by the driver and
// the upload.
struct HeaderPackageState {
    // The package: "<headerTempDir>/kernel-headers.tar.gz" once the packing
    // has been started ("...tar" before that).
    std::string headerPackagePath;
    // The temporary directory the package is made in, or empty.
    std::string headerTempDir;
    // The name of the /proc/version copy in "<headerTempDir>/tmp".
    std::string procVersionName;
    // Owns headerTempDir: removes it with all it holds when the state is
    // reset or the process exits; it is registered, so a fatal error
    // removes it too.
    std::unique_ptr<TemporaryDirectory> tempDirectory;
};

HeaderPackageState& headerPackageState();

// Removes the temporary directory (if any) and empties the record.
void resetHeaderPackageState();

// Finds the kernel tree (kernelDir when set, otherwise the first valid
// candidate below /lib/modules and /usr/src/kernels) and packs it. Returns 0
// when the package was built, 1 otherwise (after printing why). Once the
// package is made, a tree that a distribution script assembled is removed.
int createHeaderPackage();

// Removes the package, the /proc/version copy, "<headerTempDir>/tmp" and
// headerTempDir, with a debug trace for each; then forgets them. What is
// already gone is skipped silently. The driver calls it at the end of every
// retrieval that made a package.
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
