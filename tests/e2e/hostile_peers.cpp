/*
 * Test helpers that put hostile network conditions in front of the tool and run several copies of
 * it at once. A TrickleProxy forks a child that accepts clients one at a time and relays each to
 * an upstream loopback port, handing the server's bytes back one by one with a delay; the child
 * lives until the destructor kills it. dropPackets writes an nftables table inside the sandbox and
 * loads it with nft. runTogether forks and execs the tool once per argument list, captures each
 * run's output in memory files and polls every child against one shared deadline.
 */
#include "hostile_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "util/handles.h"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using keldra::UniqueFd;

struct sockaddr_in loopback(int port) {
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Relays one client to the upstream server until either side leaves.
void relay(int client, int upstream, int delayMs) {
    // Bytes the server sent that have not yet reached the client, held so they can be released one
    // at a time.
    std::string pending;  // the server's bytes not yet handed on
    auto nextByte = Clock::now();
    char buffer[16384];
    for (;;) {
        // With nothing queued poll waits indefinitely; with bytes queued it waits only until the
        // next byte is due. Example: delay 1000 ms and a byte sent 300 ms ago gives a wait of
        // about 700 ms.
        int waitMs = -1;
        if (!pending.empty()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextByte - Clock::now())
                    .count();
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        }
        struct pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        int ready = ::poll(fds, 2, waitMs);
        // An interrupted poll just goes round again; any other poll error ends the relay.
        if (ready < 0 && errno != EINTR) {
            return;
        }
        // Client bytes go upstream at once and whole; the client closing or a short send ends the
        // relay.
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0 ||
                ::send(upstream, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
                return;
            }
        }
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
            // After the server closes, the relay keeps going until every queued byte has reached
            // the client; only an empty read with nothing queued ends it.
            if (got <= 0 && pending.empty()) {
                return;
            }
            if (got > 0) {
                pending.append(buffer, static_cast<size_t>(got));
            }
        }
        // At most one byte reaches the client per pass and the next is due delayMs after it, so a
        // 100-byte reply at 1000 ms takes about 99 s.
        if (!pending.empty() && Clock::now() >= nextByte) {
            if (::send(client, pending.data(), 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            pending.erase(0, 1);
            nextByte = Clock::now() + std::chrono::milliseconds(delayMs);
        }
    }
}

// Clients are served one after another: while relay runs for one, new connections wait in the
// listen backlog. A failed accept or upstream connect drops that client and waits for the next.
// TCP_NODELAY keeps each one-byte send from being held back to join later bytes.
[[noreturn]] void serveProxy(int listener, int upstreamPort, int delayMs) {
    for (;;) {
        UniqueFd client(::accept(listener, nullptr, nullptr));
        if (!client) {
            continue;
        }
        UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in address = loopback(upstreamPort);
        if (!upstream ||
            ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            continue;
        }
        int one = 1;
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        relay(client.get(), upstream.get(), delayMs);
    }
}

// Rewinds first because the child wrote through the same file description, whose offset sits at
// the end; reads until end of file or an error.
std::string readAll(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Turns a wait status into a shell-style number: the exit code, 128 plus the signal number for a
// killed process (SIGKILL gives 137), or -1 otherwise.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

// The listener is bound and listening in the parent before the fork, so the port already accepts
// connections when the constructor returns. On a socket, bind or listen failure pid_ stays -1 and
// listening() reports false.
TrickleProxy::TrickleProxy(int port, int upstreamPort, int delayMs) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = loopback(port);
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        ADD_FAILURE() << "proxy cannot listen on port " << port << ": " << std::strerror(errno);
        return;
    }
    // Flushing before fork keeps buffered test output from being written twice, once by each
    // process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        serveProxy(listener.get(), upstreamPort, delayMs);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
}

// SIGKILL ends the child whatever it is doing, and waitpid reaps it so no zombie remains.
TrickleProxy::~TrickleProxy() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// A counter gives each call its own table name, so a second call adds a new table instead of
// clashing with the first. The chain's accept policy lets every packet that matches no rule
// through. The rules file is written inside the sandbox, loaded with nft there and removed again.
void dropPackets(Sandbox& sb, const std::vector<std::string>& rules) {
    static int counter = 0;
    std::string table = "hostile" + std::to_string(++counter);
    std::string text = "table inet " + table +
                       " {\n"
                       "  chain input {\n"
                       "    type filter hook input priority 0; policy accept;\n";
    for (const std::string& rule : rules) {
        text += "    " + rule + "\n";
    }
    text += "  }\n}\n";
    std::string path = "/tmp/.sandbox-" + table + ".nft";
    sb.write(path, text);
    Result nft = sb.runProgram({"/usr/sbin/nft", "-f", path});
    EXPECT_EQ(nft.status, 0) << nft.err;
    sb.remove(path);
}

std::vector<TimedRun> runTogether(const std::vector<std::vector<std::string>>& runs,
                                  int limitSeconds) {
    struct Started {
        pid_t pid = -1;
        UniqueFd out;
        UniqueFd err;
        Clock::time_point start;
        bool done = false;
    };
    std::vector<Started> started(runs.size());
    std::vector<TimedRun> results(runs.size());
    // Both memory files are made before the fork so the child inherits them; MFD_CLOEXEC closes
    // the originals at exec, after dup2 has placed copies on 1 and 2, which do not carry the flag.
    for (size_t i = 0; i < runs.size(); ++i) {
        // Outputs go to anonymous memory files: nothing appears in /tmp.
        started[i].out = UniqueFd(::memfd_create("tool-out", MFD_CLOEXEC));
        started[i].err = UniqueFd(::memfd_create("tool-err", MFD_CLOEXEC));
        std::vector<std::string> argv{toolPath()};
        argv.insert(argv.end(), runs[i].begin(), runs[i].end());
        std::vector<char*> args;
        // args points into argv's strings, so argv must stay alive and unchanged until execve.
        for (std::string& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        started[i].start = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            // Standard input is /dev/null so no run can wait for input.
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(started[i].out.get(), 1);
            ::dup2(started[i].err.get(), 2);
            // Signal dispositions and the signal mask are reset because ignored signals and
            // blocked signals would otherwise carry through exec into the tool.
            for (int sig = 1; sig < NSIG; ++sig) {
                ::signal(sig, SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(args[0], args.data(), environ);
            ::_exit(127);
        }
        // A failed fork records a failure and marks the slot done at once, so the wait loop skips
        // it and its result keeps its default values.
        EXPECT_GT(pid, 0) << "fork: " << std::strerror(errno);
        started[i].pid = pid;
        started[i].done = pid <= 0;
    }
    // One deadline for all runs, counted from after the last one started.
    auto limit = Clock::now() + std::chrono::seconds(limitSeconds);
    // Each pass checks every unfinished child with WNOHANG and sleeps 20 ms between passes, so a
    // measured time can be late by about that much.
    for (size_t left = runs.size(); left > 0;) {
        left = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            Started& run = started[i];
            if (run.done) {
                continue;
            }
            int status = 0;
            pid_t ended = ::waitpid(run.pid, &status, WNOHANG);
            // Past the deadline a child still running is killed and reaped with a blocking wait,
            // so it ends with status 137 and counts as done.
            if (ended == 0 && Clock::now() > limit) {
                ADD_FAILURE() << "run " << i << " did not end within " << limitSeconds
                              << " s; killed";
                ::kill(run.pid, SIGKILL);
                ended = ::waitpid(run.pid, &status, 0);
            }
            if (ended == run.pid) {
                run.done = true;
                // Measured from just before the fork to when the exit was noticed.
                results[i].seconds =
                    std::chrono::duration<double>(Clock::now() - run.start).count();
                results[i].result.status = decodeStatus(status);
                results[i].result.out = readAll(run.out.get());
                results[i].result.err = readAll(run.err.get());
            } else {
                ++left;
            }
        }
        if (left > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return results;
}

}  // namespace e2e
