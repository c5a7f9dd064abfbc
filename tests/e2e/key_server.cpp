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
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/handles.h"

namespace e2e {
namespace {

using keldra::UniqueFd;

constexpr const char* kWebRoot = "/tmp/keyweb";
const int kWebPorts[] = {80, 8080, 443, 8443};

std::string runOpenssl(Sandbox& sb, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result result = sb.runProgram(argv);
    EXPECT_EQ(result.status, 0) << "openssl " << args.front() << " failed: " << result.err;
    return result.out;
}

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

// Reads a request up to its blank line, then whatever follows at once.
std::string readRequest(int fd) {
    std::string request;
    char buffer[4096];
    bool headerDone = false;
    int waitMs = 5000;
    for (;;) {
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        if (::poll(&pfd, 1, headerDone ? 100 : waitMs) <= 0) {
            break;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        request.append(buffer, static_cast<size_t>(got));
        headerDone = request.find("\r\n\r\n") != std::string::npos;
    }
    return request;
}

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        data.remove_prefix(static_cast<size_t>(sent));
    }
}

void keepRequest(const std::string& path, const std::string& request) {
    std::string temp = path + ".new";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd &&
        ::write(fd.get(), request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        ::rename(temp.c_str(), path.c_str());
    }
}

// The child's loop: one connection at a time, until it is killed.
[[noreturn]] void serveFaults(int listener, const FaultScript& script,
                              const std::string& requestPath) {
    for (;;) {
        UniqueFd conn(::accept(listener, nullptr, nullptr));
        if (!conn) {
            continue;
        }
        int one = 1;
        ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (script.readRequest) {
            keepRequest(requestPath, readRequest(conn.get()));
        }
        std::string_view reply = script.reply;
        size_t piece = script.pieceBytes ? script.pieceBytes : reply.size();
        while (!reply.empty()) {
            size_t n = std::min(piece, reply.size());
            sendAll(conn.get(), reply.substr(0, n));
            reply.remove_prefix(n);
            if (!reply.empty() && script.pieceDelayMs > 0) {
                ::usleep(static_cast<useconds_t>(script.pieceDelayMs) * 1000);
            }
        }
        if (script.holdOpenMs > 0) {
            ::usleep(static_cast<useconds_t>(script.holdOpenMs) * 1000);
        }
        if (script.reset) {
            struct linger abort {
                1, 0
            };
            ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
    }
}

}  // namespace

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
        if (!sb.waitForPort(port)) {
            ADD_FAILURE() << "nginx does not listen on port " << port << "; its log:\n"
                          << slurp(root + "/error.log");
            return false;
        }
    }
    return true;
}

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

FaultServer::FaultServer(int port, FaultScript script)
    : requestPath_("/tmp/fault-server-" + std::to_string(port) + ".request") {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        ADD_FAILURE() << "fault server cannot listen on port " << port << ": "
                      << std::strerror(errno);
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
        serveFaults(listener.get(), script, requestPath_);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
}

FaultServer::~FaultServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string FaultServer::request() const {
    for (int i = 0; i < 200 && ::access(requestPath_.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return slurp(requestPath_);
}

std::string httpReply(std::string_view body, std::string_view lineEnd, std::string_view status) {
    std::string reply = "HTTP/1.0 " + std::string(status) + std::string(lineEnd);
    reply += "Content-Type: text/plain" + std::string(lineEnd);
    reply += "Content-Length: " + std::to_string(body.size()) + std::string(lineEnd);
    reply += std::string(lineEnd);
    reply += body;
    return reply;
}

}  // namespace e2e
