#include "buildd_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/connect.h"

extern char** environ;

namespace buildd {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::Sandbox;

constexpr const char* kServiceDir = "/tmp/buildd";

void openssl(Sandbox& sb, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::Result result = sb.runProgram(argv);
    EXPECT_EQ(result.status, 0) << "openssl " << args.front() << " failed: " << result.err;
}

const std::vector<std::string> kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A self-signed CA at <base>.key / <base>.pem.
void makeCa(Sandbox& sb, const std::string& base, const std::string& name) {
    openssl(sb,
            with({"req", "-x509", "-days", "2", "-subj", "/CN=" + name, "-keyout", base + ".key",
                  "-out", base + ".pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"},
                 kEcKey));
}

// A key and a certificate signed by the CA at `ca`, joined in <leaf>.pem
// (key first).
std::string issue(Sandbox& sb, const std::string& ca, const std::string& leaf,
                  const std::string& subject, const std::string& extensions) {
    sb.write(leaf + ".ext", extensions);
    openssl(sb, with({"req", "-subj", "/CN=" + subject, "-keyout", leaf + ".key", "-out",
                      leaf + ".csr"},
                     kEcKey));
    openssl(sb,
            {"x509", "-req", "-in", leaf + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-set_serial", "7", "-days", "2", "-extfile", leaf + ".ext", "-out", leaf + ".crt"});
    sb.write(leaf + ".pem", readFile(leaf + ".key") + readFile(leaf + ".crt"), 0600);
    return leaf + ".pem";
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

const char* binaryPath() { return KELDRA_BUILDD_BIN; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

Pki makePki(Sandbox& sb, const std::string& dir) {
    sb.mkdirs(dir);
    makeCa(sb, dir + "/ca", "Buildd Test CA");
    makeCa(sb, dir + "/other-ca", "Unrelated CA");
    const std::string clientExtensions = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
    Pki pki;
    pki.caPem = dir + "/ca.pem";
    pki.servicePem = issue(sb, dir + "/ca", dir + "/service", "buildd-test",
                           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                           "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    pki.clientPem = issue(sb, dir + "/ca", dir + "/client", "buildd test client", clientExtensions);
    pki.otherClientPem =
        issue(sb, dir + "/other-ca", dir + "/other-client", "intruder client", clientExtensions);
    return pki;
}

Buildd::~Buildd() {
    if (pid_ > 0) {
        stop();
    }
}

bool Buildd::start(const std::vector<std::string>& args) {
    const std::string dir = kServiceDir;
    const std::string portFile = dir + "/port";
    const std::string errPath = dir + "/stderr";
    logPath_ = dir + "/service.log";
    ::mkdir(dir.c_str(), 0755);
    ::unlink(portFile.c_str());
    argv_ = {binaryPath(), "--port", "0", "--port-file", portFile, "--log", logPath_};
    argv_.insert(argv_.end(), args.begin(), args.end());

    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        for (std::string& arg : argv_) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "fork failed";
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "keldra-buildd ended at start-up with status " << decodeStatus(status)
                          << ":\n"
                          << readFile(errPath) << log();
            return false;
        }
        std::string port = readFile(portFile);
        if (!port.empty() && port.back() == '\n') {
            port_ = std::stoi(port);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "keldra-buildd wrote no port file within 10 s:\n"
                  << readFile(errPath) << log();
    return false;
}

int Buildd::stop() {
    terminate();
    return wait();
}

void Buildd::terminate() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
    }
}

int Buildd::wait() {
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

bool Buildd::logShows(const std::string& text) const {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (log().find(text) == std::string::npos) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Exchange exchange(int port, const Client& client, const std::string& request) {
    namespace net = keldra::net;
    Exchange result;
    net::Connection connection = net::connect_host("127.0.0.1", port, 5);
    if (!connection) {
        return result;
    }
    result.connected = true;
    int fd = connection.fd.get();
    net::setReceiveTimeout(fd, 10);
    net::setSendTimeout(fd, 10);

    net::TlsClientOptions options;
    options.verifyPeer = true;
    options.trustPem = readFile(client.caPem);
    options.credentialsPem = client.identityPem.empty() ? "" : readFile(client.identityPem);
    options.serverName = "127.0.0.1";
    net::TlsSetupError setup = net::TlsSetupError::None;
    net::TlsContext context = net::TlsContext::client(options, setup);
    EXPECT_TRUE(context) << "client context: " << static_cast<int>(setup);
    net::TlsHandshake handshake;
    net::TlsSession session = net::TlsSession::connect(context, fd, options, handshake);
    if (!session) {
        net::clearTlsErrors();
        return result;
    }
    result.handshake = true;
    if (session.writeAll(request)) {
        char buffer[16384];
        for (;;) {
            net::TlsRead read = session.read(buffer, sizeof buffer);
            if (read.status == net::TlsReadStatus::Data) {
                result.reply.append(buffer, read.bytes);
                continue;
            }
            if (read.status == net::TlsReadStatus::Retry) {
                continue;
            }
            result.end = read.status;
            break;
        }
        if (result.end == net::TlsReadStatus::CleanClose) {
            session.shutdown();
        }
    }
    net::clearTlsErrors();
    return result;
}

std::string toolGet(const std::string& path) {
    return "GET " + path + " HTTP/1.0\r\nHost: keldra-build\r\n\r\n\r\n";
}

std::string Reply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

Reply parseReply(const std::string& bytes) {
    Reply reply;
    size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return reply;
    }
    reply.body = bytes.substr(headEnd + 4);
    std::istringstream lines(bytes.substr(0, headEnd + 2));
    std::string line;
    std::getline(lines, line);
    reply.statusLine = line.substr(0, line.size() - 1);
    while (std::getline(lines, line)) {
        line.pop_back();  // the CR
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    return reply;
}

}  // namespace buildd
