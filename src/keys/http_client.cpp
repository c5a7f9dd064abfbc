// The plain HTTP client of key retrieval.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "core/console.h"
#include "keys/key_clients.h"
#include "net/connect.h"
#include "util/handles.h"

namespace keldra {
namespace {

constexpr size_t kRequestBufferBytes = 4096;

// Sends all of `data` by `deadline`; a peer that has gone away gives an
// error, not SIGPIPE.
bool sendAll(int fd, std::string_view data, const net::Deadline& deadline) {
    while (!data.empty()) {
        if (!net::waitForSocket(fd, POLLOUT, deadline)) {
            return false;
        }
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

}  // namespace

UniqueFd connectKeyServer(const std::string& host, int port, const net::Deadline& deadline) {
    net::Connection connection = net::connect_host(host, port, deadline);
    switch (connection.failure) {
    case net::ConnectFailure::None:
        break;
    case net::ConnectFailure::ResolverUnavailable:
        break;
    case net::ConnectFailure::Socket:
        consolePrint("Couldn't create socket\n");
        break;
    case net::ConnectFailure::LookupTimedOut:
        debugPrint("No answer from the name server within %d seconds", kKeyFetchSeconds);
        consolePrint("Couldnt connect to remote host\n");
        break;
    case net::ConnectFailure::NotResolved:
    case net::ConnectFailure::Connect:
        consolePrint("Couldnt connect to remote host\n");
        break;
    }
    return std::move(connection.fd);
}

std::string publicInfoRequest(const char* hostValue) {
    char request[kRequestBufferBytes] = {};
    std::snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n\r\n",
                  kPublicInfoPath, hostValue);
    return request;
}

void printReplyReadFailure() { consolePrint("Failed to read data from socket\n"); }

std::optional<std::string> fetchHttpReply(const KeyUrl& url, const net::Deadline& deadline) {
    UniqueFd sock = connectKeyServer(url.host, url.port, deadline);
    if (!sock) {
        debugPrint("Failed to connect to remote");
        return std::nullopt;
    }
    std::string request = publicInfoRequest("localhost");
    debugPrint("SENDING\n---\n%s", request.c_str());
    if (!sendAll(sock.get(), request, deadline)) {
        consolePrint("Failed to write data to socket\n");
        return std::nullopt;
    }

    // The reply may come in many segments: read until the server closes
    // the connection or the buffer is full.
    std::string reply(kMaxReplyBytes, '\0');
    size_t total = 0;
    while (total < kMaxReplyBytes) {
        net::Deadline wait = deadline.earlier(net::Deadline::afterSeconds(kReplyTimeoutSeconds));
        if (!net::waitForSocket(sock.get(), POLLIN, wait)) {
            if (deadline.passed()) {
                // Whatever arrived is not the whole reply: none of it is used.
                debugPrint("No complete reply within %d seconds (%d bytes arrived)",
                           kKeyFetchSeconds, static_cast<int>(total));
                printReplyReadFailure();
                return std::nullopt;
            }
            debugPrint("ret from recv: %d", -1);
            if (total == 0) {
                printReplyReadFailure();
                return std::nullopt;
            }
            break;  // a server that keeps the connection open: keep what arrived
        }
        ssize_t got =
            ::recv(sock.get(), reply.data() + total, kMaxReplyBytes - total, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        debugPrint("ret from recv: %d", static_cast<int>(got));
        if (got < 0 && total == 0) {
            printReplyReadFailure();
            return std::nullopt;
        }
        if (got < 0) {
            // A server that resets the connection after its reply (one that
            // left part of the request unread does): keep what arrived, as
            // the TLS client does.
            break;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    reply.resize(total);
    return reply;
}

}  // namespace keldra
