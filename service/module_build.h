// One real module build: the uploaded package unpacked into the job's build
// directory, the tree completed from the service host's header set for its
// kernel release, the sample module's source copied beside it, and
// `make -C <tree> M=<module> modules` run in the build sandbox as the
// build user. The built module is copied out of the build directory (which
// the build controlled) without following links, into a file of the
// service's own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "service/build_sandbox.h"
#include "service/package_unpack.h"

namespace keldra::service {

struct BuildSettings {
    std::string moduleSource;              // Kbuild (or Makefile) and sources
    std::string hostHeaders = "/usr/src";  // header sets: <dir>/linux-headers-<release>
    std::string bwrap = "/usr/bin/bwrap";
    std::string buildUser = "nobody";
    uid_t uid = 65534;  // the build user's, resolved at start-up
    gid_t gid = 65534;
    SandboxLimits limits;
    UnpackLimits unpack;
};

struct BuildRequest {
    std::string jobDir;       // the job's directory, service-owned
    std::string packagePath;  // the uploaded package in it
    std::string procVersion;  // the package's /proc/version copy
};

enum class BuildPhase { Unpacking, Compiling };

struct BuildObserver {
    std::function<void(BuildPhase)> phase;
    std::function<void(double)> unpacked;  // fraction of the package read
    const std::atomic<bool>* cancel = nullptr;
};

struct BuildOutcome {
    bool ok = false;
    std::string failure;     // plain words for the client when not ok
    std::string logTail;     // the end of the build's output
    std::string release;     // the kernel release of the package's tree
    std::string modulePath;  // ok: the module, outside the build directory
    // The package is an unaltered copy of the host's header set for its
    // release and its version line names that release: the module is what
    // the service would build from its own files, so others may get it.
    bool shareable = false;
    std::string notShared;  // why not, for the log
    std::string detail;     // for the log: members, bytes, completions
};

// The files of `dir` a build needs (regular files only); an empty text when
// the directory is a usable module source, else what is wrong.
std::string checkModuleSource(const std::string& dir);

BuildOutcome buildModule(const BuildRequest& request, const BuildSettings& settings,
                         const BuildObserver& observer);

}  // namespace keldra::service
