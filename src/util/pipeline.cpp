#include "util/pipeline.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/handles.h"

extern char** environ;

namespace keldra {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// Pipes between the programs hold this much (the default is 64 KiB): with
// the larger buffer a producer and a consumer on two cores run side by side
// instead of taking turns every 64 KiB. Where the system refuses, the pipe
// keeps its default size.
constexpr int kPipeBytes = 1024 * 1024;

// Spawn attributes that free themselves: default SIGPIPE (an ignored
// disposition would otherwise survive exec) and an empty signal mask.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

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

// A descriptor among 0, 1 and 2 is copied above them first, so that setting
// up one standard stream of the child cannot overwrite the source of another.
int outOfTheWay(int fd, UniqueFd& holder) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    holder = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    return holder.get();
}

PipelineStatus waitFor(pid_t pid) {
    PipelineStatus status;
    status.started = true;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) {
            return status;
        }
    }
    status.waitStatus = raw;
    if (WIFEXITED(raw)) {
        status.exitStatus = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.exitStatus = 128 + WTERMSIG(raw);
    }
    return status;
}

// Hands everything readable from `fd` to `sink`; false when the sink refused.
bool drainInto(int fd, const std::function<bool(std::string_view)>& sink) {
    char buffer[kChunkBytes];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return true;
        }
        if (!sink(std::string_view(buffer, static_cast<size_t>(got)))) {
            return false;
        }
    }
}

}  // namespace

bool PipelineResult::succeeded() const {
    if (!started || stoppedBySink) {
        return false;
    }
    for (const PipelineStatus& status : statuses) {
        if (status.exitStatus != 0) {
            return false;
        }
    }
    return true;
}

PipelineResult runPipeline(const std::vector<std::vector<std::string>>& commands,
                           const PipelineOptions& options) {
    PipelineResult result;
    result.statuses.resize(commands.size());
    for (const auto& argv : commands) {
        if (argv.empty()) {
            result.error = EINVAL;
        }
    }
    if (commands.empty() || result.error != 0) {
        result.error = EINVAL;
        return result;
    }
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) {
        result.error = errno;
        return result;
    }

    SpawnAttributes attributes;
    std::vector<pid_t> pids;
    UniqueFd feed;  // read end of the pipe into the next program
    bool allStarted = true;
    for (size_t i = 0; i < commands.size(); ++i) {
        bool last = i + 1 == commands.size();
        UniqueFd inHolder;
        UniqueFd outHolder;
        UniqueFd errHolder;
        int in = i == 0 ? (options.inputFd >= 0 ? options.inputFd : devNull.get()) : feed.get();
        UniqueFd nextFeed;
        UniqueFd writeEnd;
        int out = 0;
        if (!last || options.outputSink) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                result.error = errno;
                allStarted = false;
                break;
            }
            ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
            nextFeed = UniqueFd(ends[0]);
            writeEnd = UniqueFd(ends[1]);
            out = writeEnd.get();
        } else {
            out = options.outputFd >= 0 ? options.outputFd : devNull.get();
        }
        int err = options.errorFd >= 0 ? options.errorFd : devNull.get();
        in = outOfTheWay(in, inHolder);
        out = outOfTheWay(out, outHolder);
        err = outOfTheWay(err, errHolder);
        if (in < 0 || out < 0 || err < 0) {
            result.error = errno;
            allStarted = false;
            break;
        }

        SpawnActions actions;
        posix_spawn_file_actions_adddup2(actions.get(), in, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), out, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), err, STDERR_FILENO);
        if (!options.workingDirectory.empty()) {
            posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory.c_str());
        }
        std::vector<char*> args;
        for (const std::string& arg : commands[i]) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_t pid = 0;
        int failed =
            ::posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
        if (failed != 0) {
            result.error = failed;
            allStarted = false;
            break;
        }
        pids.push_back(pid);
        // The parent keeps only the read end that feeds the next program; the
        // child holds its own copies of the rest.
        feed = std::move(nextFeed);
    }

    if (allStarted && options.outputSink) {
        result.stoppedBySink = !drainInto(feed.get(), options.outputSink);
    }
    // Closing the last read end lets a writer that is still going see EPIPE.
    feed.reset();
    for (size_t i = 0; i < pids.size(); ++i) {
        result.statuses[i] = waitFor(pids[i]);
    }
    result.started = allStarted;
    return result;
}

}  // namespace keldra
