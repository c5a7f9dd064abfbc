// Opening a TCP connection to a host given by name or dotted IPv4 address,
// within a time bound. Nothing is printed: the result says what failed and
// the caller chooses the message.
#pragma once

#include <string>

#include "net/deadline.h"
#include "util/handles.h"

namespace keldra::net {

// A peer that has not accepted the connection within this many seconds (a
// dropped SYN) counts as unreachable.
inline constexpr int kConnectTimeoutSeconds = 30;

enum class ConnectFailure {
    None,
    ResolverUnavailable,  // the resolver could not be started
    NotResolved,          // the name has no IPv4 address
    LookupTimedOut,       // the name server did not answer in time
    Socket,               // no socket could be made (error holds errno)
    Connect,              // the connect failed or timed out (error holds errno, ETIMEDOUT)
};

struct Connection {
    UniqueFd fd;  // connected, blocking, close-on-exec; empty on failure
    ConnectFailure failure = ConnectFailure::None;
    int error = 0;        // errno of a Socket or Connect failure
    std::string address;  // the dotted address that was tried, when resolved
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// Resolves `host` (ares_resolve) and connects to `port` on its first IPv4
// address; the lookup and the connect together end by `deadline`.
Connection connect_host(const std::string& host, int port, const Deadline& deadline);
// The same, giving up after `timeoutSeconds`.
Connection connect_host(const std::string& host, int port,
                        int timeoutSeconds = kConnectTimeoutSeconds);

// Sends small writes at once (TCP_NODELAY). The exchanges here are a few
// writes in a row (the handshake's last flight, then the request; a reply's
// head, then its body): held back until the peer acknowledged the first,
// the second would wait for the peer's delayed acknowledgement, 40 ms on
// Linux, each time.
void sendWithoutDelay(int fd);

// Makes a receive on `fd` give up after `seconds` without data (0: never).
void setReceiveTimeout(int fd, int seconds);
// The same for sends.
void setSendTimeout(int fd, int seconds);

}  // namespace keldra::net

namespace keldra::net {

// A listening TCP socket on `address` (dotted IPv4, "0.0.0.0" for all) and
// `port` (0: any free port), with SO_REUSEADDR and close-on-exec. Empty on
// failure with errno in `error`; the port actually bound goes to `boundPort`.
UniqueFd listen_tcp(const std::string& address, int port, int backlog, int& error,
                    int* boundPort = nullptr);

}  // namespace keldra::net
