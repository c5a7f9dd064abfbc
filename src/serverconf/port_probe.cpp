#include "serverconf/port_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/components.h"
#include "core/console.h"
#include "serverconf/netstat_scan.h"
#include "util/handles.h"

extern char** environ;

namespace keldra {
namespace {

constexpr const char* kNetstatPath = "/bin/netstat";

// Reads everything the command writes, so it never blocks on a full pipe.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

void waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs "netstat -anp" (no shell) and returns its standard output, or none
// with the reason in the trace.
std::optional<std::string> netstatListing() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        debugPrint("Couldnt open pipe for scan: %s", std::strerror(errno));
        return std::nullopt;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    char program[] = "/bin/netstat";
    char flags[] = "-anp";
    char* argv[] = {program, flags, nullptr};
    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, kNetstatPath, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        debugPrint("Couldnt open pipe for scan: %s", std::strerror(failed));
        return std::nullopt;
    }
    writeEnd.reset();
    std::string listing = readAll(readEnd.get());
    readEnd.reset();
    waitFor(pid);
    return listing;
}

}  // namespace

int portInUse(int port) {
    if (!fileExists(kNetstatPath)) {
        debugPrint("Couldnt find netstat binary");
        return 0;
    }
    auto listing = netstatListing();
    if (!listing) {
        return 0;
    }
    return scanNetstatOutput(*listing, port);
}

}  // namespace keldra
