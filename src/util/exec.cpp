#include "util/exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd_io.h"
#include "util/handles.h"

extern char** environ;

namespace keldra {
namespace {

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// File actions that free themselves.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

}  // namespace

ExecResult runProgram(const std::vector<std::string>& argv, const ExecOptions& options) {
    ExecResult result;
    if (argv.empty()) {
        result.error = EINVAL;
        return result;
    }
    UniqueFd readEnd;
    UniqueFd writeEnd;
    if (options.captureOutput) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            result.error = errno;
            return result;
        }
        readEnd = UniqueFd(ends[0]);
        writeEnd = UniqueFd(ends[1]);
    }

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput) {
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    }
    if (options.discardErrors) {
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (failed != 0) {
        result.error = failed;
        return result;
    }
    result.started = true;
    if (options.captureOutput) {
        writeEnd.reset();
        result.output = readAll(readEnd.get());
        readEnd.reset();
    }
    result.status = waitFor(pid);
    return result;
}

}  // namespace keldra
