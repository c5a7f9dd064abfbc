// Running a piece of a test in a child process, optionally with a mount
// namespace of its own, so that it may lay files over fixed paths (/etc,
// /tmp, /usr/src, /lib/modules, /boot), end the process the way the tool
// does, or both, without touching the host. The child's standard output
// and exit status come back to the test, which checks them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/handles.h"

namespace keldra::isolated {

struct ChildRun {
    int status = -1;    // exit status, or 128 + signal
    std::string out;    // what the child wrote to standard output
    std::string error;  // set when the child could not be set up
};

// Marks a failed set-up inside the child; the parent reports `error`.
inline constexpr int kSetupFailed = 125;

inline bool makeDirs(const std::string& path, mode_t mode = 0755) {
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        partial = path.substr(0, end);
        if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

inline bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && !makeDirs(dir)) {
        return false;
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    return fd && ::write(fd.get(), content.data(), content.size()) ==
                     static_cast<ssize_t>(content.size());
}

inline bool mountTmpfs(const std::string& dir, const std::string& data = "mode=0755") {
    return makeDirs(dir) && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, data.c_str()) == 0;
}

// A copy-on-write layer over `dir`; its changes live in a tmpfs at `scratch`.
inline bool overlay(const std::string& dir, const std::string& scratch) {
    if (!mountTmpfs(scratch) || !makeDirs(scratch + "/upper") || !makeDirs(scratch + "/work")) {
        return false;
    }
    std::string data =
        "lowerdir=" + dir + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    return ::mount("overlay", dir.c_str(), "overlay", 0, data.c_str()) == 0;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Inside a child with private mounts: scratch space on /mnt, an empty /tmp,
// /etc with only the given release files, an empty /usr/src.
inline bool prepareHost(const Files& etcFiles) {
    if (!mountTmpfs("/mnt") || !mountTmpfs("/tmp", "mode=1777") ||
        !overlay("/etc", "/mnt/etc-layer") || !mountTmpfs("/usr/src")) {
        return false;
    }
    for (const char* release :
         {"/etc/redhat-release", "/etc/debian_version", "/etc/arch-release", "/etc/SuSE-release"}) {
        ::unlink(release);
    }
    for (const auto& [path, content] : etcFiles) {
        if (!writeFile(path, content)) {
            return false;
        }
    }
    return true;
}

// Runs `body` in a child process and returns its exit status (the body's
// result, or the status of an exit() inside it) and standard output. With
// `privateMounts`, the child first gets a mount namespace of its own whose
// mounts never reach the host. The child is killed after 120 seconds.
inline ChildRun runInChild(const std::function<int()>& body, bool privateMounts) {
    ChildRun run;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        run.error = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) {
        run.error = std::string("fork: ") + std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        ::alarm(120);
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        if (privateMounts && (::unshare(CLONE_NEWNS) != 0 ||
                              ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            std::fprintf(stderr, "private mounts: %s\n", std::strerror(errno));
            ::_exit(kSetupFailed);
        }
        int status = body();
        std::fflush(stdout);
        ::_exit(status);
    }
    writeEnd.reset();
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        run.out.append(buffer, static_cast<size_t>(got));
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (run.status == kSetupFailed) {
        run.error = "the child could not be set up (see standard error): " + run.out;
    }
    return run;
}

// True when this process may make mount namespaces (root, no seccomp ban).
inline bool canMakeMountNamespaces() {
    static const bool able = [] {
        ChildRun probe = runInChild([] { return 0; }, true);
        return probe.status == 0;
    }();
    return able;
}

// Separates the parts of what a child reports.
inline constexpr char kSeparator = '\x1e';

// The names in `dir`, sorted, without "." and "..".
inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* handle = ::opendir(dir.c_str())) {
        while (struct dirent* entry = ::readdir(handle)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(handle);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every path below `dir`, relative to it, sorted; links are shown as "@".
inline void collectTree(const std::string& dir, const std::string& prefix,
                        std::vector<std::string>& found) {
    for (const std::string& name : entries(dir)) {
        std::string path = dir + "/" + name;
        struct stat info {};
        ::lstat(path.c_str(), &info);
        if (S_ISLNK(info.st_mode)) {
            found.push_back(prefix + name + "@");
        } else if (S_ISDIR(info.st_mode)) {
            collectTree(path, prefix + name + "/", found);
        } else {
            found.push_back(prefix + name);
        }
    }
}

inline std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += name + "\n";
    }
    return text;
}

inline std::string treeText(const std::string& dir) {
    std::vector<std::string> found;
    collectTree(dir, "", found);
    return joined(found);
}

inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

// Runs `body` in a grandchild (so it may end the process as the tool does),
// then reports its status and output followed by what it left in /tmp.
inline int runThenListTmp(const std::function<int()>& body) {
    ChildRun inner = runInChild(body, false);
    std::printf("%d%c%s%c%s", inner.status, kSeparator, inner.out.c_str(), kSeparator,
                joined(entries("/tmp")).c_str());
    return 0;
}

struct EndedRun {
    int status = -1;
    std::string out;
    std::string tmpLeft;
};

// Reads what runThenListTmp reported.
inline EndedRun parseEndedRun(const std::string& text) {
    std::vector<std::string> parts = split(text, kSeparator);
    EndedRun run;
    if (parts.size() == 3) {
        run.status = std::atoi(parts[0].c_str());
        run.out = parts[1];
        run.tmpLeft = parts[2];
    }
    return run;
}

}  // namespace keldra::isolated

#define REQUIRE_MOUNT_NAMESPACES()                             \
    do {                                                       \
        if (!keldra::isolated::canMakeMountNamespaces()) {     \
            GTEST_SKIP() << "needs root and mount namespaces"; \
        }                                                      \
    } while (false)
