// Opening a TCP connection to a server named by host name or IPv4 address.
#pragma once

#include <string>

namespace keldra {

// A connected IPv4 TCP socket to `host` (resolved with ares_resolve) on
// `port`, or -1 after printing why. The caller closes the descriptor.
int connect_host(const std::string& host, int port);

// Makes a receive on `fd` give up after `seconds` without data.
void setReceiveTimeout(int fd, int seconds);

}  // namespace keldra
