// The end-to-end harness. inSandbox() runs a test body in a child process
// that has its own mount and network namespaces:
//   - /tmp is a fresh tmpfs;
//   - /etc, /usr/sbin and /usr/lib (so /lib/modules) are copy-on-write
//     overlays on the host's directories, so the body can create
//     /usr/sbin/keldra, /etc/buagent, /lib/modules/... without touching them;
//   - only the loopback interface exists, and it is up.
// The body lays out files, runs the real binary and checks the outcome with
// the usual EXPECT_ and ASSERT_ macros; their failures fail the calling test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// What a run of the tool left behind.
struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

// The product layouts a host can have.
enum class Host {
    Bare,     // nothing of the product
    Buagent,  // only /etc/buagent/agent_config
    Agent,    // the Orvix agent under /usr/sbin/keldra
    Server,   // the Orvix server under /usr/sbin/keldra
    Console,  // the Enterprise Console (and the server)
    Lumo,     // /usr/sbin/lumo without /usr/sbin/keldra
};

class Sandbox {
public:
    Sandbox() = default;
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Lays out the files that make the tool recognise `host`.
    void host(Host host);

    // Files, by absolute path; parents are created as needed.
    void write(const std::string& path, std::string_view content, mode_t mode = 0644);
    void mkdirs(const std::string& path, mode_t mode = 0755);
    void symlink(const std::string& target, const std::string& path);
    void remove(const std::string& path);
    bool exists(const std::string& path) const;  // without following links
    std::string read(const std::string& path) const;  // records a failure when unreadable
    mode_t mode(const std::string& path) const;        // permission bits
    std::vector<std::string> list(const std::string& dir) const;  // sorted names

    // Lays `content` over an existing file such as /proc/meminfo (a bind mount).
    void overlayFile(const std::string& target, std::string_view content);
    // Mounts a tmpfs of `bytes` on `dir` (to run out of space on purpose).
    void mountTmpfs(const std::string& dir, size_t bytes);
    // Makes a mounted directory read-only.
    void remountReadOnly(const std::string& dir);

    // Runs keldra-setup with `args` and `input` on standard input.
    Result run(std::initializer_list<std::string> args, std::string_view input = {});
    Result run(const std::vector<std::string>& args, std::string_view input = {});

    // Runs keldra-setup on a pseudo-terminal. `keys` are typed one by one,
    // each only once the tool waits for a key with echo off. `out` is all
    // the terminal showed.
    Result runOnTerminal(const std::vector<std::string>& args, std::string_view keys);

    // Runs any program to completion; returns its status and output.
    Result runProgram(const std::vector<std::string>& argv, std::string_view input = {});

    // Starts a program in the background; it is stopped when the sandbox ends.
    pid_t start(const std::vector<std::string>& argv);
    // Waits until something accepts TCP connections on 127.0.0.1:`port`.
    bool waitForPort(int port, int timeoutMs = 10000);

private:
    std::vector<pid_t> started_;
};

// Runs `body` inside a fresh sandbox; fails the current test if the sandbox
// cannot be made or the body records a failure or crashes.
void inSandbox(const std::function<void(Sandbox&)>& body);

// Path of the binary under test.
const char* toolPath();

}  // namespace e2e
