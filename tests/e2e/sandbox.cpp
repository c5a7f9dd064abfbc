/*
 * Runs each end-to-end test body in a forked child that has entered private mount and network
 * namespaces. Inside it, /tmp is a fresh tmpfs, and /etc, /usr/sbin and /usr/lib are overlays
 * whose writes land in scratch directories, so tests may freely create and remove files at those
 * paths. Sandbox offers file helpers on those paths and several ways to run programs: runProgram
 * with stdio through scratch files, runOnTerminal on a pseudo-terminal typing one key at a time,
 * and start for background processes the destructor stops. The child's gtest failures are
 * intercepted, printed and turned into its exit code, which the parent checks.
 */
#include "sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "util/handles.h"

extern char** environ;

namespace e2e {
namespace {

using keldra::UniqueFd;

// Lives on the sandbox's private /tmp, so it vanishes with the sandbox. It holds overlay upper and
// work directories, run stdio files and overlayFile sources.
constexpr const char* kScratch = "/tmp/.sandbox";
constexpr int kRunTimeoutMs = 120000;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Returns 0 when the namespace link cannot be stat'ed; enterSandbox refuses to go on if the host's
// mount inode came back 0.
ino_t namespaceInode(const char* kind) {
    struct stat info{};
    std::string path = std::string("/proc/self/ns/") + kind;
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Creates each component in turn, like mkdir -p, treating EEXIST as success. Empty components are
// skipped, and every piece gets a leading "/", so "a//b" creates "/a" then "/a/b".
bool makeDirs(const std::string& path, mode_t mode) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) {
            continue;
        }
        partial += "/" + part;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Slashes become underscores to name the scratch directories: "/usr/sbin" uses
// "/tmp/.sandbox/upper_usr_sbin" and "work_usr_sbin". The host directory is the lower layer, so
// reads see the host's files. Returns an error text, or an empty string on success.
std::string overlay(const std::string& dir) {
    std::string name = dir;
    std::replace(name.begin(), name.end(), '/', '_');
    std::string upper = std::string(kScratch) + "/upper" + name;
    std::string work = std::string(kScratch) + "/work" + name;
    if (!makeDirs(upper, 0755) || !makeDirs(work, 0755)) {
        return errnoText("mkdir " + upper);
    }
    std::string data = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", dir.c_str(), "overlay", 0, data.c_str()) != 0) {
        return errnoText("overlay on " + dir);
    }
    return {};
}

// A new network namespace starts with lo down. Without this step, loopback binds and connects in
// the tests would fail.
std::string loopbackUp() {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        return errnoText("socket");
    }
    struct ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
        return errnoText("SIOCGIFFLAGS lo");
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) {
        return errnoText("SIOCSIFFLAGS lo");
    }
    return {};
}

// Enters private namespaces and lays the overlays. Returns an error text, or
// nothing when the sandbox is ready. Refuses to go on unless the namespaces
// really are new, so a case can never write to the host's paths.
std::string enterSandbox() {
    // The host's inodes are read before unshare so the check after it can prove the namespaces
    // changed.
    ino_t hostMounts = namespaceInode("mnt");
    ino_t hostNet = namespaceInode("net");
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return errnoText("unshare");
    }
    if (namespaceInode("mnt") == hostMounts || namespaceInode("net") == hostNet || hostMounts == 0) {
        return "still in the host's namespaces";
    }
    // A recursive private / keeps the tmpfs, overlay and bind mounts below from propagating back
    // into the host's mount namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errnoText("make / private");
    }
    // The private /tmp would hide a checkout or build directory that lives
    // below /tmp; such directories are bound back in at their own paths. The
    // whole build directory counts: the build service and the sample module
    // are there too.
    std::vector<std::pair<std::string, UniqueFd>> keep;
    // For the tool, its containing directory is kept rather than the binary itself.
    for (std::string dir : {std::string(KELDRA_SOURCE_DIR), std::string(KELDRA_BINARY_DIR),
                            std::string(toolPath())}) {
        if (dir == toolPath()) {
            dir = dir.substr(0, dir.rfind('/'));
        }
        if (dir.starts_with("/tmp/")) {
            // The O_PATH descriptor is opened before the tmpfs hides /tmp. The original directory
            // stays reachable through /proc/self/fd, so it can be bound back at the same path.
            UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!fd) {
                return errnoText("open " + dir);
            }
            keep.emplace_back(dir, std::move(fd));
        }
    }
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        return errnoText("tmpfs on /tmp");
    }
    for (const auto& [dir, fd] : keep) {
        std::string source = "/proc/self/fd/" + std::to_string(fd.get());
        if (!makeDirs(dir, 0755) ||
            ::mount(source.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return errnoText("bind " + dir);
        }
    }
    // Overlays come after the tmpfs because their upper and work directories live under kScratch
    // on it.
    for (const char* dir : {"/etc", "/usr/sbin", "/usr/lib"}) {
        if (std::string error = overlay(dir); !error.empty()) {
            return error;
        }
    }
    return loopbackUp();
}

// Loops over partial writes and retries on EINTR; on any other error, or a zero-byte write, it
// stops silently.
void writeAllTo(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// A missing or unreadable file yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A normal exit gives its code and a signal gives 128 plus the signal number, e.g. SIGKILL (9)
// gives 137. Any other status gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Waits for `pid` with a time limit; kills it when the limit passes.
int waitWithTimeout(pid_t pid, int timeoutMs) {
    // Polls with WNOHANG every 2 ms. On timeout it records a failure, kills the process and reaps
    // it, so no zombie is left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return decodeStatus(status);
        }
        // A waitpid error other than EINTR, such as ECHILD, ends the wait with -1.
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "process " << pid << " did not finish in time; killed";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return decodeStatus(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The pointers point into args' strings and stay valid only while args lives unchanged. The
// trailing null terminates the list for execve.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// In a forked child: default signal handling, then exec.
[[noreturn]] void execChild(const std::vector<std::string>& args) {
    // Ignored signals and the blocked mask survive exec, so they are reset here; otherwise the
    // child could inherit what the test process set up.
    for (int sig = 1; sig < NSIG; ++sig) {
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve does no PATH search, so argv[0] must be a path. Exit code 127 tells the caller that
    // the exec itself failed.
    std::vector<char*> argv = argvOf(args);
    ::execve(argv[0], argv.data(), environ);
    std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

// KELDRA_TOOL_WRAPPER, when set, names a command (words split at blanks)
// that runs the tool, such as a memory checker: every run of the tool goes
// through it.
std::vector<std::string> toolArgs(const std::vector<std::string>& args) {
    // Splits the wrapper at spaces, skipping runs of them: "chk  -q" gives {"chk", "-q"}, then the
    // tool path, then args.
    std::vector<std::string> all;
    if (const char* wrapper = std::getenv("KELDRA_TOOL_WRAPPER")) {
        std::string_view rest = wrapper;
        while (!rest.empty()) {
            size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(start);
            size_t end = std::min(rest.find(' '), rest.size());
            all.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end);
        }
    }
    all.push_back(toolPath());
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace

// The tool's path is fixed when the tests are compiled.
const char* toolPath() { return KELDRA_SETUP_BIN; }

// Sends SIGTERM to every started process first, so they all shut down together. Then, for each
// one, it waits up to 200 times 10 ms before SIGKILL and a blocking waitpid.
Sandbox::~Sandbox() {
    for (pid_t pid : started_) {
        ::kill(pid, SIGTERM);
    }
    for (pid_t pid : started_) {
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

// Lays the marker files that identify each kind of host; Bare lays none, and Console gets both the
// server binary and its own directory.
void Sandbox::host(Host host) {
    switch (host) {
    case Host::Bare:
        break;
    case Host::Buagent:
        write("/etc/buagent/agent_config", "LocalPort=1167\n");
        break;
    case Host::Agent:
        write("/usr/sbin/keldra/bin/orvix", "#!/bin/sh\n", 0755);
        break;
    case Host::Server:
        write("/usr/sbin/keldra/bin/orvixserver", "#!/bin/sh\n", 0755);
        break;
    case Host::Console:
        write("/usr/sbin/keldra/bin/orvixserver", "#!/bin/sh\n", 0755);
        mkdirs("/usr/sbin/keldra-datacenter-console");
        break;
    case Host::Lumo:
        mkdirs("/usr/sbin/lumo");
        break;
    }
}

// Unlinking first means an existing file, symlink or hard link is replaced rather than written
// through. fchmod sets the exact mode, which open's mode argument would leave filtered by the
// umask. A failed ASSERT returns from write only, not from the test.
void Sandbox::write(const std::string& path, std::string_view content, mode_t mode) {
    std::string parent = path.substr(0, path.rfind('/'));
    ASSERT_TRUE(parent.empty() || makeDirs(parent, 0755)) << errnoText("mkdir " + parent);
    ::unlink(path.c_str());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    ASSERT_TRUE(fd) << errnoText("create " + path);
    writeAllTo(fd.get(), content);
    ASSERT_EQ(::fchmod(fd.get(), mode), 0) << errnoText("chmod " + path);
}

void Sandbox::mkdirs(const std::string& path, mode_t mode) {
    ASSERT_TRUE(makeDirs(path, mode)) << errnoText("mkdir " + path);
}

void Sandbox::symlink(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << errnoText("symlink " + path);
}

// Uses rm -rf, so a missing path is not an error and directories go with their contents.
void Sandbox::remove(const std::string& path) {
    Result rm = runProgram({"/bin/rm", "-rf", path});
    ASSERT_EQ(rm.status, 0) << rm.err;
}

// Uses lstat, so a symlink counts as present even when its target is missing.
bool Sandbox::exists(const std::string& path) const {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// A missing file records a test failure and returns an empty string.
std::string Sandbox::read(const std::string& path) const {
    if (!exists(path)) {
        ADD_FAILURE() << "expected file " << path << " is missing";
        return {};
    }
    return slurp(path);
}

// Returns the permission bits, including setuid, setgid and sticky. For a symlink these are the
// link's own bits; on error it records a failure and returns 0.
mode_t Sandbox::mode(const std::string& path) const {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << errnoText("stat " + path);
        return 0;
    }
    return info.st_mode & 07777;
}

// Returns the names sorted, hidden files included but without "." and "..". A directory that
// cannot be opened records a failure and gives an empty list.
std::vector<std::string> Sandbox::list(const std::string& dir) const {
    std::vector<std::string> names;
    keldra::UniqueDir handle(::opendir(dir.c_str()));
    if (!handle) {
        ADD_FAILURE() << errnoText("opendir " + dir);
        return names;
    }
    while (struct dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each call writes a new numbered source file and bind-mounts it over the target, which must
// already exist. A later call stacks on top, so the newest content shows, as the soak test relies
// on for /proc/version.
void Sandbox::overlayFile(const std::string& target, std::string_view content) {
    static int counter = 0;
    std::string source = std::string(kScratch) + "/overlay-file-" + std::to_string(++counter);
    write(source, content);
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << errnoText("bind over " + target);
}

// The size option caps the tmpfs at the given number of bytes.
void Sandbox::mountTmpfs(const std::string& dir, size_t bytes) {
    mkdirs(dir);
    std::string data = "size=" + std::to_string(bytes);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, data.c_str()), 0)
        << errnoText("tmpfs on " + dir);
}

// The bind onto itself makes the directory its own mount point, so the read-only remount affects
// only this subtree.
void Sandbox::remountReadOnly(const std::string& dir) {
    ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0)
        << errnoText("bind " + dir);
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << errnoText("remount read-only " + dir);
}

Result Sandbox::run(std::initializer_list<std::string> args, std::string_view input) {
    return run(std::vector<std::string>(args), input);
}

// Goes through toolArgs, so KELDRA_TOOL_WRAPPER applies to every tool run.
Result Sandbox::run(const std::vector<std::string>& args, std::string_view input) {
    return runProgram(toolArgs(args), input);
}

// Standard input, output and error go through numbered scratch files instead of pipes, so a child
// that writes a lot can never block while the parent only waits. Buffers are flushed before fork
// so the child cannot print them twice. Exit 126 means the child could not open its stdio files.
Result Sandbox::runProgram(const std::vector<std::string>& argv, std::string_view input) {
    static int counter = 0;
    std::string base = std::string(kScratch) + "/run-" + std::to_string(++counter);
    std::string inPath = base + ".in";
    std::string outPath = base + ".out";
    std::string errPath = base + ".err";
    write(inPath, input);

    Result result;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << errnoText("fork");
        return result;
    }
    if (pid == 0) {
        int in = ::open(inPath.c_str(), O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) {
            ::_exit(126);
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        execChild(argv);
    }
    result.status = waitWithTimeout(pid, kRunTimeoutMs);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

// Runs the tool with a pseudo-terminal of 80 by 24 as stdin, stdout and stderr. It returns
// everything the terminal showed, including echoed keys.
Result Sandbox::runOnTerminal(const std::vector<std::string>& args, std::string_view keys) {
    Result result;
    int master = -1;
    int slave = -1;
    struct winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << errnoText("openpty");
        return result;
    }
    UniqueFd masterFd(master);
    UniqueFd slaveFd(slave);
    std::vector<std::string> argv = toolArgs(args);
    std::fflush(stdout);
    pid_t pid = ::fork();
    // In the child, setsid and TIOCSCTTY make the slave end the new session's controlling terminal
    // before it replaces stdio.
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        // The slave is closed only if it is not itself one of 0 to 2, which now hold its copies.
        if (slave > 2) {
            ::close(slave);
        }
        execChild(argv);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    // The master is non-blocking, so drain reads until nothing is pending and then returns.
    auto drain = [&] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            result.out.append(buffer, static_cast<size_t>(n));
        }
    };
    // The tool waits for a key when it is blocked in read() on standard
    // input with echo off and nothing typed is pending. Checking the system
    // call (not just "asleep") matters: between two keys the tool turns echo
    // back on, and a key typed then would be echoed by the terminal.
    const std::string blockedInRead = std::to_string(SYS_read) + " 0x0 ";
    // Completed read() calls of the tool so far.
    auto readCalls = [&]() -> long {
        // Reads the syscr counter from /proc/pid/io; gives -1 when it cannot be read.
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        std::string field;
        long value = -1;
        while (io >> field >> value) {
            if (field == "syscr:") {
                return value;
            }
        }
        return -1;
    };
    // True only when all three hold: blocked in read on fd 0, echo off, and no typed bytes waiting
    // on the terminal.
    auto waitingForKey = [&] {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        std::string line;
        std::getline(syscall, line);
        if (!line.starts_with(blockedInRead)) {
            return false;
        }
        struct termios mode{};
        int pending = 0;
        if (::tcgetattr(slave, &mode) != 0 || (mode.c_lflag & ECHO) != 0) {
            return false;
        }
        return ::ioctl(slave, FIONREAD, &pending) == 0 && pending == 0;
    };

    // The whole session, keys included, must finish within 60 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t typed = 0;
    int status = 0;
    bool finished = false;
    while (!finished) {
        drain();
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "tool on terminal did not finish; typed " << typed << " of "
                          << keys.size() << " keys; screen so far:\n"
                          << result.out;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        // Keys go one at a time, each only once the tool is waiting for it. After each key the
        // loop waits up to 5000 times 1 ms for the read count to rise.
        if (typed < keys.size() && waitingForKey()) {
            long readsBefore = readCalls();
            writeAllTo(master, keys.substr(typed, 1));
            ++typed;
            // The terminal hands the key over asynchronously: wait until the
            // tool's read has returned before looking again.
            for (int i = 0; i < 5000 && readCalls() == readsBefore; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Collect what the tool wrote last.
    slaveFd.reset();
    // Once the parent's slave copy is closed, reads on the master end when no slave is open. Up to
    // 50 polls of 10 ms collect the final output.
    for (int i = 0; i < 50; ++i) {
        drain();
        struct pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 10) <= 0) {
            break;
        }
    }
    result.status = decodeStatus(status);
    return result;
}

// Standard input comes from /dev/null, and output goes to the test's own stdout and stderr. Only a
// successful fork is recorded for the destructor to stop.
pid_t Sandbox::start(const std::vector<std::string>& argv) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        execChild(argv);
    }
    if (pid > 0) {
        started_.push_back(pid);
    }
    return pid;
}

// Retries an IPv4 loopback connect every 10 ms until it succeeds or the time limit passes.
bool Sandbox::waitForPort(int port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Forks so that each body gets fresh namespaces while the parent stays in the host's. Exit code 3
// is kept for setup failures, and the parent reports it separately.
void inSandbox(const std::function<void(Sandbox&)>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << errnoText("fork");
    if (pid == 0) {
        std::string error = enterSandbox();
        if (!error.empty()) {
            std::fprintf(stderr, "sandbox: %s\n", error.c_str());
            std::fflush(stderr);
            ::_exit(3);
        }
        // The body's results are collected here and printed, since the
        // parent process cannot see this process's test results.
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            // The inner scope destroys the Sandbox, stopping started processes, while the reporter
            // still intercepts; it catches only failures raised on this thread.
            Sandbox sandbox;
            body(sandbox);
        }
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& part = results.GetTestPartResult(i);
            if (part.failed()) {
                failed = true;
                std::printf("%s:%d: Failure (in sandbox)\n%s\n",
                            part.file_name() ? part.file_name() : "?", part.line_number(),
                            part.message());
            }
        }
        // _exit skips exit handlers and gtest's own teardown in the child, so output is flushed by
        // hand first.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(failed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    int code = decodeStatus(status);
    // Code 3 from the child means enterSandbox failed, not that the test body failed.
    ASSERT_NE(code, 3) << "the sandbox could not be set up (see the line above); "
                          "the end-to-end tests need root and unshare(2)";
    EXPECT_EQ(code, 0) << "the sandboxed test body failed (its failures are printed above)";
}

}  // namespace e2e
