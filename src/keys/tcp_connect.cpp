/*
 * Opens an IPv4 TCP connection. The host is resolved to a dotted address text, converted with
 * inet_pton and connected to. A UniqueFd owns the descriptor until the connect succeeds, then
 * hands it to the caller. A separate helper sets a whole-second receive timeout.
 */
#include "keys/tcp_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

#include "core/console.h"
#include "keys/resolver.h"
#include "util/handles.h"

namespace keldra {

int connect_host(const std::string& host, int port) {
    auto address = ares_resolve(host);
    if (!address) {
        return -1;
    }
    struct sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // The port is masked to its low 16 bits and put in network byte order.
    peer.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    // An unresolved name leaves the address empty: nothing to connect to.
    bool haveAddress = inet_pton(AF_INET, address->c_str(), &peer.sin_addr) == 1;

    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!sock) {
        consolePrint("Couldn't create socket\n");
        return -1;
    }
    if (!haveAddress) {
        consolePrint("Couldnt connect to remote host\n");
        return -1;
    }
    if (::connect(sock.get(), reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) != 0) {
        consolePrint("Couldnt connect to remote host\n");
        return -1;
    }
    // release gives up ownership, so the socket stays open for the caller; every earlier return
    // closes it through the UniqueFd.
    return sock.release();
}

void setReceiveTimeout(int fd, int seconds) {
    struct timeval limit{};
    limit.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace keldra
