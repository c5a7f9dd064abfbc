/*
 * Runs the keldra-buildd binary for end-to-end tests. BuilddProcess forks and execs it, waits for
 * the port file it writes, and stops it with SIGTERM, then SIGKILL. BuildService lays out its
 * cache, work directory and credentials under a directory named after its port, hands the options
 * to BuilddProcess, then checks that the port accepts connections. Its log is reparsed on each
 * poll to list the answered requests. cacheAdd runs the same binary as a separate command on the
 * shared cache directory, and makePki builds throwaway certificate authorities with the openssl
 * command through the sandbox.
 */
#include "build_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Declared so that execve below can hand the test's own environment to the child.
extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Reads a PEM file from the source tree's credentials directory; an empty result records a failure
// but is still returned.
std::string credential(const char* name) {
    std::string path = std::string(KELDRA_SOURCE_DIR) + "/credentials/" + name;
    std::string pem = readFileText(path);
    EXPECT_FALSE(pem.empty()) << "development credential " << path << " is missing";
    return pem;
}

// Repeats `check` for a few seconds until it holds.
template <typename Check>
bool eventually(Check check) {
    // Checks first, then every 10 ms; it gives up only when a failed check comes after the 5 s
    // deadline, so check always runs at least once.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!check()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The text inside the next pair of double quotes of `line` from `from`;
// `from` moves past the pair, or becomes npos when there is none.
std::string quoted(const std::string& line, size_t& from) {
    // Example: in `a "x" "y"` from 0, open is 2 and close is 4, giving "x" with from at 5; the
    // next call gives "y". A lone quote or none sets from to npos.
    size_t open = line.find('"', from);
    size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) {
        from = std::string::npos;
        return {};
    }
    from = close + 1;
    return line.substr(open + 1, close - open - 1);
}

// A non-zero status records a failure with openssl's standard error but does not stop the caller.
void openssl(Sandbox& sb, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result result = sb.runProgram(argv);
    EXPECT_EQ(result.status, 0) << "openssl " << args.front() << " failed: " << result.err;
}

// The exit code when the child exited; for a signal, 128 plus its number, so SIGTERM gives 143;
// otherwise -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

const char* builddPath() { return KELDRA_BUILDD_BIN; }

// Stops the child only while one is recorded, so a process already reaped by wait() is not
// signalled.
BuilddProcess::~BuilddProcess() {
    if (pid_ > 0) {
        stop();
    }
}

bool BuilddProcess::start(const std::string& dir, const std::vector<std::string>& args) {
    const std::string portFile = dir + "/port";
    const std::string errPath = dir + "/stderr";
    logPath_ = dir + "/service.log";
    ::mkdir(dir.c_str(), 0755);
    ::unlink(portFile.c_str());
    // The old port file was removed just above, so the loop below cannot read a port from an
    // earlier run. argv_ is a member, so the pointers handed to execve stay valid and argv() can
    // report the command line.
    argv_ = {builddPath(), "--port-file", portFile, "--log", logPath_};
    // Port 0 lets the system pick a free port, which the service then reports in the port file; an
    // explicit --port anywhere in `args` suppresses it.
    bool portGiven = false;
    for (const std::string& arg : args) {
        portGiven = portGiven || arg == "--port";
    }
    if (!portGiven) {
        argv_.insert(argv_.end(), {"--port", "0"});
    }
    argv_.insert(argv_.end(), args.begin(), args.end());

    std::vector<char*> argv;
    for (std::string& arg : argv_) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Taken before fork: if the child then sees another parent, the test process ended before the
    // death signal was armed.
    const pid_t parent = ::getpid();
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Ends with the test's process, should that go first.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // No death signal will come now, so the child exits at once with 127; 126 below marks a
        // failed mount setup.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Mounts the test makes later (a /proc/version of its own, say) stay
        // the tool's: a /proc file covered by a mount would keep the
        // service's build sandbox from mounting a /proc of its own.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(126);
        }
        // Ignored signals and the blocked mask survive execve, so the child resets every
        // disposition to the default and unblocks all signals.
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Both are opened with O_CLOEXEC, but the dup2 copies on 0, 1 and 2 do not carry that
        // flag, so only those survive execve: stdin and stdout use /dev/null, and stderr goes to
        // the file the failure reports print.
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    // If fork fails, pid_ stays negative, the loop is skipped and the no-port-file failure below
    // is recorded.
    EXPECT_GT(pid_, 0) << "fork failed";
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 5 ms for up to 10 s, first checking whether the child has already ended, so an
    // early exit is reported with its status and standard error.
    while (pid_ > 0 && Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so the destructor must not signal it again.
            pid_ = -1;
            ADD_FAILURE() << "keldra-buildd ended at start-up with status " << decodeStatus(status)
                          << ":\n"
                          << readFileText(errPath) << log();
            return false;
        }
        std::string port = readFileText(portFile);
        // The trailing newline marks the file as complete, so a partly written number is never
        // parsed.
        if (!port.empty() && port.back() == '\n') {
            port_ = std::stoi(port);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "keldra-buildd wrote no port file within 10 s:\n"
                  << readFileText(errPath) << log();
    return false;
}

int BuilddProcess::stop() {
    terminate();
    return wait();
}

void BuilddProcess::terminate() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
    }
}

// Polls every 5 ms. After 10 s it sends SIGKILL and blocks until the child is reaped, leaving no
// zombie, and returns -1.
int BuilddProcess::wait() {
    if (pid_ <= 0) {
        return -1;
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "keldra-buildd did not stop within 10 s of SIGTERM";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return decodeStatus(status);
}

// Rereads the whole log every 10 ms until `text` appears or `seconds` have passed.
bool BuilddProcess::logShows(const std::string& text, int seconds) const {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (log().find(text) == std::string::npos) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string devCaPem() { return credential("ca.pem"); }
std::string devServicePem() { return credential("service.pem"); }
std::string devClientPem() { return credential("client.pem"); }

// Replaces /etc/hosts entirely; keldra-build is mapped so that the tool's default service host
// reaches 127.0.0.1.
void mapServiceHosts(Sandbox& sb, const std::vector<std::string>& extraNames) {
    std::string hosts = "127.0.0.1 localhost\n127.0.0.1 keldra-build\n";
    for (const std::string& name : extraNames) {
        hosts += "127.0.0.1 " + name + "\n";
    }
    sb.write("/etc/hosts", hosts);
    sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
}

// First a self-signed CA with critical CA and key-usage extensions, then two leaf certificates
// signed by it; every key is an unencrypted prime256v1 EC key and every certificate is valid for 2
// days.
TestPki makePki(Sandbox& sb, const std::string& dir, const std::string& name) {
    sb.mkdirs(dir);
    const std::string ca = dir + "/ca";
    const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    // Appends `tail` to a copy of `head`, so the shared ecKey options end each req command.
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    openssl(sb,
            with({"req", "-x509", "-days", "2", "-subj", "/CN=" + name + " CA", "-keyout",
                  ca + ".key", "-out", ca + ".pem", "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 ecKey));
    // Signs a certificate for `leaf` with the CA, with the extensions given.
    auto issue = [&](const std::string& leaf, const std::string& subject,
                     const std::string& extensions) {
        // The request step makes the key and CSR, and the x509 step signs the CSR with the CA key,
        // reading the extensions from this file through -extfile.
        sb.write(leaf + ".ext", extensions);
        openssl(sb, with({"req", "-subj", "/CN=" + subject, "-keyout", leaf + ".key", "-out",
                          leaf + ".csr"},
                         ecKey));
        openssl(sb, {"x509", "-req", "-in", leaf + ".csr", "-CA", ca + ".pem", "-CAkey",
                     ca + ".key", "-set_serial", "2", "-days", "2", "-extfile", leaf + ".ext",
                     "-out", leaf + ".crt"});
    };
    const std::string service = dir + "/service";
    issue(service, "keldra-build",
          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
          "subjectAltName=DNS:localhost,DNS:keldra-build,IP:127.0.0.1\n");
    const std::string client = dir + "/client";
    issue(client, name + " client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");

    TestPki pki{ca + ".pem", service + ".pem", client + ".pem"};
    // The service file is written with the sandbox's default mode; the client file below is
    // written at 0600.
    sb.write(pki.servicePem, readFileText(service + ".key") + readFileText(service + ".crt"));
    // The client's file has its certificate first: either order is valid.
    sb.write(pki.clientPem, readFileText(client + ".crt") + readFileText(client + ".key"), 0600);
    return pki;
}

// dir_ reads settings_.port after the move, which works because settings_ is declared before dir_
// and members are initialised in that order.
BuildService::BuildService(ServiceSettings settings)
    : settings_(std::move(settings)), dir_("/tmp/buildd-" + std::to_string(settings_.port)) {}

// Credentials not given in the settings fall back to the development ones, copied into dir_, with
// the key file at 0600.
bool BuildService::start(Sandbox& sb) {
    sb.mkdirs(dir_ + "/cache");
    sb.mkdirs(dir_ + "/work");
    std::string cert = settings_.certPem;
    if (cert.empty()) {
        cert = dir_ + "/service.pem";
        sb.write(cert, devServicePem(), 0600);
    }
    std::string clientCa = settings_.clientCaPem;
    if (clientCa.empty()) {
        clientCa = dir_ + "/client-ca.pem";
        sb.write(clientCa, devCaPem());
    }
    // --port is always present, so BuilddProcess::start adds no --port 0 and the service listens
    // on settings_.port.
    std::vector<std::string> args{
        "--port",          std::to_string(settings_.port),
        "--cert",          cert,
        "--client-ca",     clientCa,
        "--cache-dir",     dir_ + "/cache",
        "--work-dir",      dir_ + "/work",
        "--module-source", std::string(KELDRA_SOURCE_DIR) + "/service/sample-driver"};
    if (!settings_.scenario.empty()) {
        args.insert(args.end(), {"--scenario", settings_.scenario});
    }
    if (!settings_.preparedDir.empty()) {
        args.insert(args.end(), {"--prepared-dir", settings_.preparedDir});
    }
    args.insert(args.end(), settings_.extraArgs.begin(), settings_.extraArgs.end());
    if (!process_.start(dir_, args)) {
        return false;
    }
    // The port file is written once the service listens; a connection
    // accepted on it shows nothing stands in between.
    if (!sb.waitForPort(settings_.port, 5000)) {
        ADD_FAILURE() << "keldra-buildd does not accept connections on port " << settings_.port
                      << "; its log:\n"
                      << log();
        return false;
    }
    return true;
}

// Each call writes its kernel line to a file of its own; the counter is shared by all BuildService
// objects in the process, so no two calls share a file name.
bool BuildService::cacheAdd(Sandbox& sb, const std::string& module,
                            const std::string& procVersionLine, ModuleType type, bool beta,
                            const std::string& name) const {
    static int counter = 0;
    std::string procVersion = dir_ + "/proc-version-" + std::to_string(++counter);
    sb.write(procVersion, procVersionLine + "\n");
    // A separate run of the same binary on the service's cache directory, so it works whether or
    // not the service is running.
    std::vector<std::string> argv{builddPath(),
                                  "--cache-add",
                                  module,
                                  "--cache-dir",
                                  dir_ + "/cache",
                                  "--module-type",
                                  type == ModuleType::Lumo ? "lumo" : "backupdriver",
                                  "--proc-version",
                                  procVersion};
    if (beta) {
        argv.push_back("--beta");
    }
    if (!name.empty()) {
        argv.insert(argv.end(), {"--name", name});
    }
    Result added = sb.runProgram(argv);
    EXPECT_EQ(added.status, 0) << "keldra-buildd --cache-add " << module << ": " << added.err;
    return added.status == 0;
}

std::string BuildService::log() const { return process_.log(); }

// Each poll rereads the whole log and rebuilds `found` from scratch; with atLeast 0 the first pass
// already succeeds.
std::vector<BuildService::Request> BuildService::requests(size_t atLeast) const {
    std::vector<Request> found;
    auto collect = [&] {
        found.clear();
        std::istringstream lines(log());
        std::string line;
        while (std::getline(lines, line)) {
            // <time> <peer> "<subject>" "<request line>" <status> <bytes> <ms>ms[ <note>]
            size_t at = 0;
            Request request;
            request.subject = quoted(line, at);
            // Lines without two quoted fields are skipped, and so is a request line of "-".
            if (at == std::string::npos) {
                continue;
            }
            request.requestLine = quoted(line, at);
            if (at == std::string::npos || request.requestLine == "-") {
                continue;
            }
            // Status and byte count come next, then the duration with its "ms", which is read and
            // dropped; the rest, without leading spaces, is the note.
            std::istringstream rest(line.substr(at));
            std::string milliseconds;
            rest >> request.status >> request.bytes >> milliseconds;
            std::getline(rest >> std::ws, request.note);
            found.push_back(request);
        }
        return found.size() >= atLeast;
    };
    // On timeout the failure is recorded, but the requests found so far are still returned.
    if (!eventually(collect)) {
        ADD_FAILURE() << "the service logged " << found.size() << " requests, expected at least "
                      << atLeast << "; its log:\n"
                      << log();
    }
    return found;
}

// Polls the same way as BuilddProcess::logShows, but with eventually's fixed 5 s limit.
bool BuildService::logShows(const std::string& text) const {
    return eventually([&] { return log().find(text) != std::string::npos; });
}

}  // namespace e2e
