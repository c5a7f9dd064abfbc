#include "kill_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "util/atomic_file.h"
#include "util/handles.h"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kInput = "/tmp/kill-input";

long fromEnvironment(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atol(text) : fallback;
}

// Starts the tool with `args`, its input from kInput and its output dropped.
pid_t start(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open(kInput.c_str(), O_RDONLY);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(in, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(e2e::toolPath())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    return pid;
}

void drain(int watch) {
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
}

// When the tool started by `pid` first touched the watched directory (or
// ended without touching it).
Clock::time_point firstTouch(int watch, pid_t pid) {
    for (;;) {
        struct pollfd ready {watch, POLLIN, 0};
        if (::poll(&ready, 1, 1) > 0) {
            return Clock::now();
        }
        // Still running? (Asked without reaping it.)
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == 0) {
            continue;
        }
        return Clock::now();
    }
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::map<std::string, std::string> contents(Sandbox& sb, const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : sb.list(dir)) {
        files[name] = sb.read(dir + "/" + name);
    }
    return files;
}

void layOut(Sandbox& sb, const KillCase& c) {
    for (const std::string& name : sb.list(c.dir)) {
        ASSERT_EQ(::unlink((c.dir + "/" + name).c_str()), 0) << name;
    }
    for (const auto& [name, content] : c.before) {
        sb.write(c.dir + "/" + name, content, 0640);
    }
}

// One file afterwards: its content before or after a complete run.
std::string judge(const std::optional<std::string>& now, const std::optional<std::string>& before,
                  const std::optional<std::string>& after) {
    if (now == before || now == after) {
        return {};
    }
    if (!now) {
        return "missing";
    }
    return "a mixture of " + std::to_string(now->size()) + " bytes";
}

std::optional<std::string> lookUp(const std::map<std::string, std::string>& files,
                                  const std::string& name) {
    auto found = files.find(name);
    return found == files.end() ? std::nullopt : std::optional<std::string>(found->second);
}

}  // namespace

void killAtRandomIn(Sandbox& sb, const KillCase& c, int sig, long share) {
    const long runs = fromEnvironment("KELDRA_KILL_RUNS", 200) / share;
    const auto budget =
        std::chrono::milliseconds(fromEnvironment("KELDRA_KILL_SECONDS", 30) * 1000 / share);
    {
        sb.mkdirs(c.dir);
        sb.write(kInput, c.input);
        // The unnamed way is the one under test: make sure it is there.
        keldra::UniqueFd unnamed(::open(c.dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(unnamed) << "no O_TMPFILE in " << c.dir;
        unnamed.reset();

        // The files are handled at the end of a run, after a start-up that
        // takes most of it: the moment the tool first touches the directory
        // is taken from inotify, and the kills spread over what follows.
        keldra::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        ASSERT_TRUE(watch);
        ASSERT_GE(::inotify_add_watch(watch.get(), c.dir.c_str(), IN_ALL_EVENTS), 0);
        auto startWatched = [&](pid_t* pid) {
            drain(watch.get());
            *pid = start(c.args);
            return firstTouch(watch.get(), *pid);
        };

        // A complete run: the content afterwards, and how long its file
        // handling takes.
        layOut(sb, c);
        pid_t pid = -1;
        auto touched = startWatched(&pid);
        int status = waitFor(pid);
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - touched);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::map<std::string, std::string> after = contents(sb, c.dir);
        std::set<std::string> names;
        for (const auto& [name, content] : c.before) {
            names.insert(name);
        }
        for (const auto& [name, content] : after) {
            names.insert(name);
        }

        unsigned seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // Spread over the file handling and a little beyond.
        std::uniform_int_distribution<long> delay(0, took.count() * 6 / 5);
        long made = 0;
        long killed = 0;
        long namedLeftovers = 0;
        auto deadline = Clock::now() + budget;
        for (; made < runs && Clock::now() < deadline; ++made) {
            layOut(sb, c);
            std::this_thread::sleep_until(startWatched(&pid) +
                                          std::chrono::microseconds(delay(random)));
            ::kill(pid, sig);
            status = waitFor(pid);
            if (WIFSIGNALED(status)) {
                ++killed;
                EXPECT_EQ(WTERMSIG(status), sig);
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            std::map<std::string, std::string> now = contents(sb, c.dir);
            bool wrong = false;
            for (const std::string& name : names) {
                std::optional<std::string> found = lookUp(now, name);
                std::string verdict = judge(found, lookUp(c.before, name), lookUp(after, name));
                if (!verdict.empty() && found && found != lookUp(c.before, name) &&
                    c.wholeNewContent && c.wholeNewContent(sb, *found)) {
                    verdict.clear();
                }
                if (!verdict.empty()) {
                    ADD_FAILURE() << name << " is " << verdict << " after run " << made;
                    wrong = true;
                }
            }
            std::vector<std::string> linked;
            for (const auto& [name, content] : now) {
                if (names.contains(name)) {
                    continue;
                }
                // A kill during the two system calls that give the finished
                // file a temporary name and rename it over the old one
                // leaves that name: the complete new content, hidden from
                // listings, and removed by the next write to the directory.
                bool complete = false;
                for (const auto& [target, written] : after) {
                    complete = complete || (content == written && lookUp(c.before, target) != written);
                }
                complete = complete || (c.wholeNewContent && c.wholeNewContent(sb, content));
                if (!keldra::isTemporaryName(name) || !complete) {
                    ADD_FAILURE() << "left behind: " << name << " after run " << made;
                    wrong = true;
                }
                linked.push_back(name);
            }
            if (!linked.empty() && !wrong) {
                ++namedLeftovers;
                status = waitFor(start(c.args));
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                for (const std::string& name : linked) {
                    if (sb.exists(c.dir + "/" + name)) {
                        ADD_FAILURE() << name << " outlived the next run, after run " << made;
                        wrong = true;
                    }
                }
            }
            if (wrong) {
                break;  // the directory as it was is worth more than more runs
            }
        }
        std::printf("[ %s ] %ld runs, %ld ended by the signal (%ld between link and rename), a "
                    "complete run takes %ld us\n",
                    c.what, made, killed, namedLeftovers, static_cast<long>(took.count()));
        EXPECT_GE(made, std::min(runs, 5L));
        EXPECT_GT(killed, 0);
    }
}


}  // namespace e2e
