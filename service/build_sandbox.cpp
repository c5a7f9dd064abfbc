/*
 * Builds the bubblewrap command line for a SandboxCommand and runs it in a forked child that drops
 * to the build user under resource limits before exec. runInSandbox makes the pipe, /dev/null,
 * argv and environment before the fork. In the child, startChild resets signals, points stdin at
 * /dev/null and stdout and stderr at the pipe, sets the limits and the user, then execs bwrap. The
 * parent polls the pipe in 100 ms steps and keeps only a tail of the output. When cancel or the
 * wall-clock deadline trips, it kills the child's process group, then reaps it and decodes the
 * status.
 */
#include "service/build_sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/handles.h"

namespace keldra::service {
namespace {

using Clock = std::chrono::steady_clock;

// After a kill, the output pipe and the exit are awaited this long at most.
constexpr auto kReapGrace = std::chrono::seconds(5);

// Follows the shell convention: a normal exit gives its code, and death by signal 9 gives 137; any
// other status gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Writes a fixed message in the child after fork, where only
// async-signal-safe calls may be made.
void childFailure(const char* what) {
    // errno is saved before anything else can change it. strerrordesc_np gives a fixed description
    // with no locale lookup. Exit code 126 tells the parent that setup failed before bwrap ran.
    int saved = errno;
    const char* reason = strerrordesc_np(saved);
    [[maybe_unused]] ssize_t a = ::write(2, what, std::strlen(what));
    [[maybe_unused]] ssize_t b = ::write(2, ": ", 2);
    if (reason != nullptr) {
        [[maybe_unused]] ssize_t c = ::write(2, reason, std::strlen(reason));
    }
    [[maybe_unused]] ssize_t d = ::write(2, "\n", 1);
    ::_exit(126);
}

// Setting both the soft and the hard value keeps the build from raising the limit again; a failure
// ends the child with 126.
void setLimit(int resource, uint64_t value) {
    struct rlimit limit {};
    limit.rlim_cur = static_cast<rlim_t>(value);
    limit.rlim_max = static_cast<rlim_t>(value);
    if (::setrlimit(resource, &limit) != 0) {
        childFailure("setrlimit");
    }
}

// In the child: becomes the build user with the limits, then runs bwrap.
[[noreturn]] void startChild(const SandboxCommand& command, pid_t parent, int nullFd, int outFd,
                             char* const* argv, char* const* envp) {
    ::setpgid(0, 0);
    // The service ignores SIGPIPE and its threads block signals: neither
    // may reach the build.
    struct sigaction defaults {};
    // Signals that cannot be changed (SIGKILL, SIGSTOP) make sigaction fail, which is harmless
    // here.
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Both output streams share the pipe, so the kept tail interleaves them. A failure here exits
    // silently because stderr may not be usable yet.
    if (::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0) {
        ::_exit(126);
    }
    ::close_range(3, ~0u, 0);
    // The limits are set while the child is still privileged; RLIMIT_CORE 0 keeps crashing tools
    // from writing core files.
    setLimit(RLIMIT_AS, command.limits.memoryBytes);
    setLimit(RLIMIT_FSIZE, command.limits.fileBytes);
    setLimit(RLIMIT_NPROC, command.limits.processes);
    setLimit(RLIMIT_CORE, 0);
    // The order matters: supplementary groups, then the gid, then the uid, because after setuid
    // the process can no longer change its groups.
    if (::setgroups(0, nullptr) != 0) {
        childFailure("setgroups");
    }
    if (::setgid(command.gid) != 0) {
        childFailure("setgid");
    }
    if (::setuid(command.uid) != 0) {
        childFailure("setuid");
    }
    // Set after the change of user, which clears it; ends the sandbox if
    // the service's thread goes first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before PR_SET_PDEATHSIG was set, no signal will come; the child has been
    // reparented, so it exits instead of running orphaned.
    if (::getppid() != parent) {
        ::_exit(126);
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::execve(argv[0], argv, envp);
    // execve returns only on failure, so this names the bwrap path in the output and exits 126.
    childFailure(argv[0]);
    ::_exit(126);
}

// Trims only once the text passes twice the limit, cutting it to exactly the limit, so trimming is
// rare: with a 64 KiB limit the string grows past 128 KiB before its oldest bytes go. The final
// trim in runInSandbox caps it at the limit.
void keepTail(std::string& tail, const char* data, size_t size, size_t limit, bool& cut) {
    tail.append(data, size);
    if (tail.size() > 2 * limit) {
        tail.erase(0, tail.size() - limit);
        cut = true;
    }
}

}  // namespace

// bwrap applies mount options in order. The build directory is bound onto the new /tmp tmpfs
// before the read-only binds that may lie inside it. /tmp and /run are remounted read-only only
// afterwards, and the bind at kSandboxDir stays writable.
std::vector<std::string> bwrapArguments(const SandboxCommand& command) {
    std::vector<std::string> args{
        command.bwrap, "--unshare-user", "--unshare-pid", "--unshare-net", "--unshare-ipc",
        "--unshare-uts", "--unshare-cgroup-try", "--disable-userns", "--die-with-parent",
        "--new-session", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
        // Host sockets and scratch files stay out of reach.
        "--tmpfs", "/run", "--tmpfs", "/tmp", "--bind", command.hostDir, kSandboxDir};
    for (const auto& [host, inside] : command.readOnly) {
        args.insert(args.end(), {"--ro-bind", host, inside});
    }
    args.insert(args.end(), {"--remount-ro", "/tmp", "--remount-ro", "/run", "--chdir",
                             command.chdir.empty() ? kSandboxDir : command.chdir, "--clearenv"});
    // Splits at the first '=', so "CC=gcc -O2" becomes --setenv CC "gcc -O2". Entries with no '='
    // or an empty name are dropped.
    for (const std::string& variable : command.env) {
        size_t equals = variable.find('=');
        if (equals != std::string::npos && equals > 0) {
            args.insert(args.end(),
                        {"--setenv", variable.substr(0, equals), variable.substr(equals + 1)});
        }
    }
    // "--" ends bwrap's options, so command words that begin with '-' reach the command itself.
    args.push_back("--");
    args.insert(args.end(), command.command.begin(), command.command.end());
    return args;
}

SandboxRun runInSandbox(const SandboxCommand& command, const std::atomic<bool>& cancel,
                        size_t tailBytes) {
    SandboxRun run;
    auto start = Clock::now();
    int pipeFds[2];
    // O_CLOEXEC stops the original descriptors from reaching any exec. The child gets them only
    // through dup2 onto 0, 1 and 2, which clears the flag on the copies.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return run;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) {
        run.error = std::string("cannot open /dev/null: ") + std::strerror(errno);
        return run;
    }
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = bwrapArguments(command);
    // argv points into the strings in args, so args must outlive the fork and exec.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // This is bwrap's own environment; --clearenv then empties the sandbox's environment, so
    // nothing from the service's environment is passed on.
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path.data(), nullptr};
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        run.error = std::string("cannot start a process: ") + std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        startChild(command, parent, null.get(), writeEnd.get(), argv.data(), envp);
    }
    // The parent closes its write end so the read end sees end-of-file once every process in the
    // sandbox has closed its copy; without this, outputOpen would never turn false.
    run.started = true;
    writeEnd.reset();
    ::setpgid(pid, pid);  // also in the child: whichever runs first

    // The deadline counts from before the pipe was made, so setup time is part of the wall-clock
    // limit.
    auto deadline = start + command.limits.wallClock;
    bool killed = false;
    // Signals both the group (negative pid) and the child itself, in case the child has not yet
    // joined its group; the deadline then becomes the reap grace.
    auto killAll = [&] {
        if (!killed) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            killed = true;
            deadline = Clock::now() + kReapGrace;
        }
    };
    bool outputOpen = true;
    int status = 0;
    bool exited = false;
    char buffer[16384];
    // A read that returns data loops straight back and skips waitpid, so output is drained first;
    // cancel and the deadline are still checked on every pass.
    while (!exited) {
        if (!killed && cancel.load()) {
            run.cancelled = true;
            killAll();
        }
        if (!killed && Clock::now() >= deadline) {
            run.timedOut = true;
            killAll();
        }
        if (killed && Clock::now() >= deadline) {
            break;  // cannot happen short of a kernel fault: give up waiting
        }
        if (outputOpen) {
            struct pollfd wait {
                readEnd.get(), POLLIN, 0
            };
            int ready = ::poll(&wait, 1, 100);
            if (ready > 0) {
                ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
                if (got > 0) {
                    keepTail(run.output, buffer, static_cast<size_t>(got), tailBytes,
                             run.outputCut);
                    continue;
                }
                // A read of 0 (end-of-file, also after POLLHUP) or a hard error stops reading;
                // after that the loop sleeps 100 ms per pass instead of polling.
                if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    outputOpen = false;
                }
            }
        } else {
            ::usleep(100 * 1000);
        }
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // ECHILD also ends the loop, since there is no child left to wait for.
        exited = done == pid || (done < 0 && errno == ECHILD);
    }
    if (!exited) {
        ::waitpid(pid, &status, 0);
    }
    // keepTail can leave up to twice tailBytes, so the tail is cut to its final size here.
    if (run.output.size() > tailBytes) {
        run.output.erase(0, run.output.size() - tailBytes);
        run.outputCut = true;
    }
    run.status = decodeStatus(status);
    // The elapsed time includes any kill and reap grace.
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return run;
}

}  // namespace keldra::service
