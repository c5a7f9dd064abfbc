// The plain HTTP client of key retrieval.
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

// Sends all of `data`; a peer that has gone away gives an error, not SIGPIPE.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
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

UniqueFd connectKeyServer(const std::string& host, int port) {
    net::Connection connection = net::connect_host(host, port);
    switch (connection.failure) {
    case net::ConnectFailure::None:
        break;
    case net::ConnectFailure::ResolverUnavailable:
        break;
    case net::ConnectFailure::Socket:
        consolePrint("Couldn't create socket\n");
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

std::optional<std::string> fetchHttpReply(const KeyUrl& url) {
    UniqueFd sock = connectKeyServer(url.host, url.port);
    if (!sock) {
        debugPrint("Failed to connect to remote");
        return std::nullopt;
    }
    net::setReceiveTimeout(sock.get(), kReplyTimeoutSeconds);
    std::string request = publicInfoRequest("localhost");
    debugPrint("SENDING\n---\n%s", request.c_str());
    if (!sendAll(sock.get(), request)) {
        consolePrint("Failed to write data to socket\n");
        return std::nullopt;
    }

    // The reply may come in many segments: read until the server closes
    // the connection or the buffer is full.
    std::string reply(kMaxReplyBytes, '\0');
    size_t total = 0;
    while (total < kMaxReplyBytes) {
        ssize_t got = ::recv(sock.get(), reply.data() + total, kMaxReplyBytes - total, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        debugPrint("ret from recv: %d", static_cast<int>(got));
        if (got < 0 && total == 0) {
            consolePrint("Failed to read data from socket\n");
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
