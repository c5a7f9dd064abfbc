#include "net/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>

#include "net/resolver.h"

namespace keldra::net {
namespace {

bool setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Connects the non-blocking `fd` and waits until `deadline` for the peer
// to accept. Returns 0 or an errno value.
int connectWithin(int fd, const struct sockaddr_in& peer, const Deadline& deadline) {
    if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&peer), sizeof peer) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS) {
        return errno;
    }
    if (!waitForSocket(fd, POLLOUT, deadline)) {
        return ETIMEDOUT;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

void setTimeout(int fd, int option, int seconds) {
    struct timeval limit {};
    limit.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

}  // namespace

Connection connect_host(const std::string& host, int port, int timeoutSeconds) {
    return connect_host(host, port, Deadline::afterSeconds(timeoutSeconds));
}

Connection connect_host(const std::string& host, int port, const Deadline& deadline) {
    Connection result;
    auto address = ares_resolve(host, deadline);
    if (!address) {
        result.failure = ConnectFailure::ResolverUnavailable;
        return result;
    }
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    if (inet_pton(AF_INET, address->c_str(), &peer.sin_addr) != 1) {
        // An unresolved name comes back empty: there is nothing to connect to.
        result.failure = address->empty() && deadline.passed() ? ConnectFailure::LookupTimedOut
                                                               : ConnectFailure::NotResolved;
        return result;
    }
    result.address = *address;

    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!sock) {
        result.failure = ConnectFailure::Socket;
        result.error = errno;
        return result;
    }
    int error = connectWithin(sock.get(), peer, deadline);
    if (error == 0 && !setBlocking(sock.get(), true)) {
        error = errno;
    }
    if (error != 0) {
        result.failure = ConnectFailure::Connect;
        result.error = error;
        return result;
    }
    sendWithoutDelay(sock.get());
    result.fd = std::move(sock);
    return result;
}

void sendWithoutDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void setReceiveTimeout(int fd, int seconds) { setTimeout(fd, SO_RCVTIMEO, seconds); }

void setSendTimeout(int fd, int seconds) { setTimeout(fd, SO_SNDTIMEO, seconds); }

UniqueFd listen_tcp(const std::string& address, int port, int backlog, int& error, int* boundPort) {
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        error = EINVAL;
        return {};
    }
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!sock) {
        error = errno;
        return {};
    }
    int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(sock.get(), reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(sock.get(), backlog) != 0) {
        error = errno;
        return {};
    }
    if (boundPort != nullptr) {
        socklen_t length = sizeof local;
        ::getsockname(sock.get(), reinterpret_cast<struct sockaddr*>(&local), &length);
        *boundPort = ntohs(local.sin_port);
    }
    error = 0;
    return sock;
}

}  // namespace keldra::net
