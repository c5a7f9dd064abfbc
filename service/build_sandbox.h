// Running an untrusted build inside bubblewrap (bwrap). The build runs as an
// unprivileged user in its own user, PID, network (loopback only), IPC and
// UTS namespaces, sees the host's file system read-only with private empty
// /tmp and /run, and can write only to its own directory, bound at
// kSandboxDir. Resource limits (address space, file size, processes) hold
// for every process in it; at the wall-clock limit, or when cancelled, the
// whole process group is killed, and with it the sandbox (bwrap's
// --die-with-parent ends everything inside its PID namespace).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace keldra::service {

// Where the build's own directory appears inside the sandbox.
inline constexpr const char* kSandboxDir = "/tmp/build";

struct SandboxLimits {
    std::chrono::seconds wallClock{600};
    uint64_t memoryBytes = 2ull << 30;  // address space of each process
    uint64_t fileBytes = 1ull << 30;    // largest file a process may write
    uint64_t processes = 1024;          // of the build user, host-wide
};

struct SandboxCommand {
    std::string bwrap = "/usr/bin/bwrap";
    uid_t uid = 65534;  // the unprivileged user the build runs as
    gid_t gid = 65534;
    std::string hostDir;  // bound writable at kSandboxDir
    // Host paths bound read-only at paths inside the sandbox, in order
    // (after the build directory, so they may lie inside it).
    std::vector<std::pair<std::string, std::string>> readOnly;
    std::string chdir;                 // inside the sandbox
    std::vector<std::string> env;      // "NAME=value"; nothing else is passed
    std::vector<std::string> command;  // run inside the sandbox
    SandboxLimits limits;
};

struct SandboxRun {
    bool started = false;  // false: `error` says why nothing ran
    std::string error;
    int status = -1;  // exit status, or 128 + the signal that ended it
    bool timedOut = false;
    bool cancelled = false;
    std::chrono::milliseconds took{0};
    std::string output;      // the end of standard output and error together
    bool outputCut = false;  // earlier output was dropped
};

// The bwrap command line for `command`.
std::vector<std::string> bwrapArguments(const SandboxCommand& command);

// Runs the command and waits for it, keeping the last `tailBytes` of its
// output. `cancel` becoming true stops it as the time limit does.
SandboxRun runInSandbox(const SandboxCommand& command, const std::atomic<bool>& cancel,
                        size_t tailBytes = 64 * 1024);

}  // namespace keldra::service
