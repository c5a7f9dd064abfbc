// Host name to IPv4 address, through the system's resolver configuration
// (/etc/resolv.conf, /etc/hosts) as the c-ares library reads it.
#pragma once

#include <optional>
#include <string>

namespace keldra::net {

// The first IPv4 address of `host` as dotted-decimal text; the empty text
// when the name does not resolve; none when the resolver cannot be started.
// A dotted address resolves to itself.
std::optional<std::string> ares_resolve(const std::string& host);

}  // namespace keldra::net
