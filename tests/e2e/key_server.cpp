/*
 * Builds the servers that the key retrieval tests talk to, and the keys they serve. Keys and
 * certificates come from the openssl command run inside the sandbox. KeyWebServer writes an nginx
 * configuration and content under one directory, starts nginx, waits for each of its ports and
 * reads its access log. FaultServer binds a loopback listener in the test process and forks a
 * child that runs serveFaults. For each accepted connection the child goes through FaultConnection
 * (plain or TLS), can save the request to a file with keepRequest, and then sends the scripted
 * reply, pause, hold or reset. The parent reads that file back in request() and kills the child in
 * its destructor.
 */
#include "key_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/tls.h"
#include "util/handles.h"

namespace e2e {
namespace {

using keldra::UniqueFd;

constexpr const char* kWebRoot = "/tmp/keyweb";
// A port whose value mod 1000 is 443 (443 and 8443) gets TLS in nginxConfig, and start waits for
// every port in this list.
const int kWebPorts[] = {80, 8080, 443, 8443};

// A nonzero exit only records a failure (EXPECT, not ASSERT) with the command's standard error;
// the caller still gets whatever standard output it produced.
std::string runOpenssl(Sandbox& sb, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result result = sb.runProgram(argv);
    // args must not be empty, since its first item names the failing subcommand.
    EXPECT_EQ(result.status, 0) << "openssl " << args.front() << " failed: " << result.err;
    return result.out;
}

// Reads the file directly with std::ifstream rather than through Sandbox::read; a file that cannot
// be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string nginxConfig() {
    std::string root = kWebRoot;
    std::string listen;
    for (int port : kWebPorts) {
        listen += "    listen 127.0.0.1:" + std::to_string(port) +
                  (port % 1000 == 443 ? " ssl" : "") + ";\n";
    }
    return "daemon off;\n"
           "master_process off;\n"
           "worker_processes 1;\n"
           "pid " +
           root +
           "/nginx.pid;\n"
           "error_log " +
           root +
           "/error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "  client_body_temp_path " +
           root +
           "/body;\n"
           "  proxy_temp_path " +
           root +
           "/proxy;\n"
           "  fastcgi_temp_path " +
           root +
           "/fastcgi;\n"
           "  uwsgi_temp_path " +
           root +
           "/uwsgi;\n"
           "  scgi_temp_path " +
           root +
           "/scgi;\n"
           "  log_format keys '$server_port \"$request\" host=$http_host';\n"
           "  access_log " +
           root +
           "/access.log keys;\n"
           "  server {\n" +
           listen + "    ssl_certificate " + root +
           "/tls.crt;\n"
           "    ssl_certificate_key " +
           root +
           "/tls.key;\n"
           "    location = /public_info {\n"
           "      default_type text/plain;\n"
           "      alias " +
           root +
           "/public_info;\n"
           "    }\n"
           "  }\n"
           "}\n";
}

// One accepted connection, plain or inside TLS.
class FaultConnection {
public:
    // With a TLS context the handshake runs here, blocking on fd, and a failed handshake leaves
    // usable() false. Without a context the connection is plain and usable. The object never
    // closes fd.
    FaultConnection(int fd, const keldra::net::TlsContext* tls) : fd_(fd) {
        if (tls != nullptr) {
            keldra::net::TlsHandshake handshake;
            session_ = keldra::net::TlsSession::accept(*tls, fd, handshake);
            usable_ = static_cast<bool>(session_);
        }
    }
    bool usable() const { return usable_; }

    // Up to `size` bytes once some arrive within `waitMs`; 0 at the end or
    // when nothing came.
    ssize_t receive(char* buffer, size_t size, int waitMs) {
        // Poll only when the TLS session has no decrypted bytes buffered, because a wait on the
        // socket could time out while data sits ready in the session.
        if (!session_ || session_.pending() == 0) {
            struct pollfd pfd {
                fd_, POLLIN, 0
            };
            // A timeout and a poll error both count as nothing arrived and return 0, like end of
            // stream.
            if (::poll(&pfd, 1, waitMs) <= 0) {
                return 0;
            }
        }
        if (!session_) {
            // In plain mode recv may return -1, which callers treat as the end because they test
            // for got <= 0.
            return ::recv(fd_, buffer, size, 0);
        }
        keldra::net::TlsRead read = session_.read(buffer, size);
        // Any TLS read status other than Data is reported as 0.
        return read.status == keldra::net::TlsReadStatus::Data ? static_cast<ssize_t>(read.bytes)
                                                               : 0;
    }

    // Loops because the kernel may take only part of the data per call, and returns false on the
    // first send that fails or sends nothing. MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE.
    bool send(std::string_view data) {
        if (session_) {
            return session_.writeAll(data);
        }
        while (!data.empty()) {
            ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // Sends the TLS close alert; does nothing on a plain connection.
    void closeAlert() {
        if (session_) {
            session_.shutdown();
        }
    }

private:
    int fd_;
    keldra::net::TlsSession session_;
    // Starts true so plain connections are usable; only the TLS branch of the constructor changes
    // it.
    bool usable_ = true;
};

// Reads a request up to its blank line, then whatever follows at once.
std::string readRequest(FaultConnection& conn) {
    std::string request;
    char buffer[4096];
    bool headerDone = false;
    for (;;) {
        // Each read waits up to 5000 ms until the blank line has arrived, then only 100 ms. Bytes
        // sent right after the header are kept, and a client that has gone quiet ends the read
        // quickly.
        ssize_t got = conn.receive(buffer, sizeof buffer, headerDone ? 100 : 5000);
        if (got <= 0) {
            break;
        }
        request.append(buffer, static_cast<size_t>(got));
        // The blank line is searched in all text gathered so far, so a "\r\n\r\n" split across two
        // reads is still found.
        headerDone = request.find("\r\n\r\n") != std::string::npos;
    }
    return request;
}

// The request is written to a sibling ".new" file and renamed over path only after one write took
// all of it. The parent's request() therefore never sees a half-written file. A failed open or a
// short write leaves the previous file, or none, in place.
void keepRequest(const std::string& path, const std::string& request) {
    std::string temp = path + ".new";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd &&
        ::write(fd.get(), request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        ::rename(temp.c_str(), path.c_str());
    }
}

// Waits up to `ms` or until the client leaves.
void holdOpen(int fd, int ms) {
    // The deadline is fixed once, so bytes arriving from the client never stretch the total wait
    // beyond ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            return;
        }
        // Bytes from the client are dropped; its close ends the wait.
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // EAGAIN and EINTR keep waiting; 0 means the client closed, and any other error ends the
        // wait.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
    }
}

// The child's loop: one connection at a time, until it is killed.
[[noreturn]] void serveFaults(int listener, const FaultScript& script,
                              const std::string& requestPath) {
    // The TLS context is built only from a non-empty identity. If building it fails, the child
    // exits with status 1 through _exit, which skips the stdio flushes and exit handlers copied
    // from the test process.
    keldra::net::TlsContext tls;
    if (!script.tlsIdentityPem.empty()) {
        keldra::net::TlsServerOptions options;
        options.credentialsPem = script.tlsIdentityPem;
        options.requireClientCertificate = false;
        keldra::net::TlsSetupError error = keldra::net::TlsSetupError::None;
        tls = keldra::net::TlsContext::server(options, error);
        if (!tls) {
            std::fprintf(stderr, "fault server: unusable TLS identity\n");
            ::_exit(1);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        // A failed accept is retried. Connections are served one after another, each to its end
        // before the next accept.
        UniqueFd fd(::accept(listener, nullptr, nullptr));
        if (!fd) {
            continue;
        }
        // Turning off Nagle's algorithm sends each small piece at once as its own segment instead
        // of merging it with the next.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        FaultConnection conn(fd.get(), tls ? &tls : nullptr);
        // A connection whose TLS handshake failed gets no script and no saved request.
        if (!conn.usable()) {
            continue;
        }
        if (script.readRequest) {
            keepRequest(requestPath, readRequest(conn));
        }
        std::string_view reply = script.reply;
        // pieceBytes 0 means a single piece holding the whole reply. Example: a 300-byte reply
        // with pieceBytes 7 goes out as 42 pieces of 7 bytes and one of 6, sleeping pieceDelayMs
        // between pieces but not after the last.
        size_t piece = script.pieceBytes ? script.pieceBytes : reply.size();
        bool going = true;
        // An empty reply sends nothing, so the connection closes without a reply.
        while (going && !reply.empty()) {
            size_t n = std::min(piece, reply.size());
            // A failed send stops the script: no further pieces, no hold and no close alert,
            // though a reset is still set up.
            going = conn.send(reply.substr(0, n));
            reply.remove_prefix(n);
            if (going && !reply.empty() && script.pieceDelayMs > 0) {
                ::usleep(static_cast<useconds_t>(script.pieceDelayMs) * 1000);
            }
        }
        if (going && script.holdOpenMs > 0) {
            holdOpen(fd.get(), script.holdOpenMs);
        }
        // SO_LINGER on with a zero timeout makes closing the socket send a reset (RST) instead of
        // the normal shutdown, and no TLS close alert goes out first.
        if (script.reset) {
            struct linger abort {
                1, 0
            };
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else if (going && script.closeAlert) {
            conn.closeAlert();
        }
    }
}

}  // namespace

// Generates a P-256 key pair under /tmp/serverkey in the sandbox, hashes the DER form of the
// public key with SHA-256 and base64-encodes the digest on one line. Example: a 32-byte digest
// encodes to 44 characters ending in one '='. Stripping the '=' and the newline leaves 43
// characters after "SHA256:".
ServerKey makeServerKey(Sandbox& sb) {
    std::string dir = "/tmp/serverkey";
    sb.mkdirs(dir);
    runOpenssl(sb, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    dir + "/private.pem"});
    runOpenssl(sb, {"pkey", "-in", dir + "/private.pem", "-pubout", "-out", dir + "/public.pem"});
    runOpenssl(sb, {"pkey", "-pubin", "-in", dir + "/public.pem", "-outform", "DER", "-out",
                    dir + "/public.der"});
    runOpenssl(sb,
               {"dgst", "-sha256", "-binary", "-out", dir + "/public.sha256", dir + "/public.der"});
    std::string base64 = runOpenssl(sb, {"base64", "-A", "-in", dir + "/public.sha256"});
    while (!base64.empty() && (base64.back() == '=' || base64.back() == '\n')) {
        base64.pop_back();
    }
    return ServerKey{sb.read(dir + "/public.pem"), "SHA256:" + base64};
}

// Makes a self-signed CA with basicConstraints CA:TRUE, then a leaf key and request for name, and
// signs the leaf with the CA, adding subjectAltName DNS:name from leaf.ext. The CA certificate
// stays in dir/ca.pem for a client to trust.
std::string makeTlsIdentity(Sandbox& sb, const std::string& dir, const std::string& name) {
    sb.mkdirs(dir);
    const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    // head is taken by value, so each call returns a new vector with the shared EC key options
    // appended.
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    runOpenssl(sb, with({"req", "-x509", "-days", "2", "-subj", "/CN=" + name + " CA", "-keyout",
                         dir + "/ca.key", "-out", dir + "/ca.pem", "-addext",
                         "basicConstraints=critical,CA:TRUE"},
                        ecKey));
    sb.write(dir + "/leaf.ext", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:" + name + "\n");
    runOpenssl(sb, with({"req", "-subj", "/CN=" + name, "-keyout", dir + "/leaf.key", "-out",
                         dir + "/leaf.csr"},
                        ecKey));
    runOpenssl(sb, {"x509", "-req", "-in", dir + "/leaf.csr", "-CA", dir + "/ca.pem", "-CAkey",
                    dir + "/ca.key", "-set_serial", "7", "-days", "2", "-extfile",
                    dir + "/leaf.ext", "-out", dir + "/leaf.crt"});
    // The leaf private key comes first, then the leaf certificate, both read directly with slurp
    // rather than through sb.
    return slurp(dir + "/leaf.key") + slurp(dir + "/leaf.crt");
}

// Also creates the self-signed certificate for CN keyserver.test that nginx uses on its TLS ports.
bool KeyWebServer::start(Sandbox& sb, std::string_view body) {
    std::string root = kWebRoot;
    sb.mkdirs(root);
    sb.write(root + "/public_info", body);
    sb.write(root + "/nginx.conf", nginxConfig());
    runOpenssl(sb, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", root + "/tls.key", "-out", root + "/tls.crt", "-days", "2",
                    "-subj", "/CN=keyserver.test"});
    sb.start({"/usr/sbin/nginx", "-c", root + "/nginx.conf", "-p", root + "/", "-e",
              root + "/error.log"});
    for (int port : kWebPorts) {
        // The first port that never comes up records a failure with nginx's error log and returns
        // false without checking the remaining ports.
        if (!sb.waitForPort(port)) {
            ADD_FAILURE() << "nginx does not listen on port " << port << "; its log:\n"
                          << slurp(root + "/error.log");
            return false;
        }
    }
    return true;
}

// Polls the file every 10 ms, up to 500 times (about 5 s), until it holds at least `lines` newline
// characters. With the default 0 it returns the first read at once. After the limit it returns
// whatever is there.
std::string KeyWebServer::accessLog(Sandbox& sb, size_t lines) const {
    // nginx writes a request's line after it has sent the reply, so the
    // client may be done before the line is there.
    std::string path = std::string(kWebRoot) + "/access.log";
    std::string log = sb.read(path);
    for (int i = 0;
         i < 500 && static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) < lines; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = sb.read(path);
    }
    return log;
}

// The request file name includes the port, so servers on different ports never share it.
FaultServer::FaultServer(int port, FaultScript script)
    : requestPath_("/tmp/fault-server-" + std::to_string(port) + ".request") {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure pid_ stays -1, so listening() is false and the destructor does nothing.
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        ADD_FAILURE() << "fault server cannot listen on port " << port << ": "
                      << std::strerror(errno);
        return;
    }
    // Flushing before fork keeps output buffered by the test from being written a second time by
    // the child.
    std::fflush(stdout);
    std::fflush(stderr);
    // The listener is already listening in the parent, so a client may connect as soon as the
    // constructor returns, even before the child reaches accept. The backlog of 16 holds such
    // connections.
    pid_ = ::fork();
    if (pid_ == 0) {
        // serveFaults never returns, so the child never runs the rest of this constructor or goes
        // back into the test.
        serveFaults(listener.get(), script, requestPath_);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
}

// SIGKILL cannot be caught, so the child stops even in the middle of a connection; waitpid reaps
// it.
FaultServer::~FaultServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string FaultServer::request() const {
    // Waits up to 200 × 10 ms (about 2 s) for keepRequest to rename the file into place. After
    // that, slurp returns the file or an empty string. The file is never removed, so a later
    // server on the same port replaces it.
    for (int i = 0; i < 200 && ::access(requestPath_.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return slurp(requestPath_);
}

// Content-Length is the body's byte count. lineEnd ends the header lines and the blank line but is
// not applied inside body. Example: body "abc" gives the status line, Content-Type,
// "Content-Length: 3", a blank line, then "abc".
std::string httpReply(std::string_view body, std::string_view lineEnd, std::string_view status) {
    std::string reply = "HTTP/1.0 " + std::string(status) + std::string(lineEnd);
    reply += "Content-Type: text/plain" + std::string(lineEnd);
    reply += "Content-Length: " + std::to_string(body.size()) + std::string(lineEnd);
    reply += std::string(lineEnd);
    reply += body;
    return reply;
}

}  // namespace e2e
