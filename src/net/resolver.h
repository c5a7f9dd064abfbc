// Host name to IPv4 address, through the system's resolver configuration
// (/etc/resolv.conf, /etc/hosts) as the c-ares library reads it.
#pragma once

#include <optional>
#include <string>

#include "net/deadline.h"

namespace keldra::net {

// The first IPv4 address of `host` as dotted-decimal text; the empty text
// when the name does not resolve; none when the resolver cannot be started.
// A dotted address resolves to itself. A lookup still unanswered when
// `deadline` passes is given up (the empty text; deadline.passed() tells it
// from a name that does not exist), however long the resolver's own
// retries would have gone on.
std::optional<std::string> ares_resolve(const std::string& host,
                                        const Deadline& deadline = Deadline::never());

}  // namespace keldra::net
