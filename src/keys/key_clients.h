// The two small clients that ask a server for "/public_info": plain HTTP and
// HTTP over TLS. Both send one HTTP/1.0 GET and read the reply until the
// server closes the connection or kMaxReplyBytes have arrived, all within
// one deadline.
#pragma once

#include <optional>
#include <string>

#include "keys/key_url.h"
#include "net/deadline.h"
#include "util/handles.h"

namespace keldra {

inline constexpr const char* kPublicInfoPath = "/public_info";
// The reply is kept in an 8,096-byte text buffer, terminator included.
inline constexpr size_t kMaxReplyBytes = 8095;
// The reply is read until the server closes the connection; a server that
// keeps it open without sending anything is given up on after this long,
// keeping what arrived.
inline constexpr int kReplyTimeoutSeconds = 15;
// The whole fetch (name lookup, connect, TLS handshake, request and the
// complete reply) ends within this many seconds, however slowly the server
// or the name server answer. A reply still arriving then is incomplete and
// is not used.
inline constexpr int kKeyFetchSeconds = 30;

// A TCP connection to a key server by `deadline`, or an empty descriptor
// after printing why (nothing is printed when the resolver cannot be
// started).
UniqueFd connectKeyServer(const std::string& host, int port, const net::Deadline& deadline);

// The request text; `hostValue` is the fixed Host header value of a client.
std::string publicInfoRequest(const char* hostValue);

// The reply text (possibly empty), or none after printing why; `deadline`
// bounds the whole exchange.
std::optional<std::string> fetchHttpReply(const KeyUrl& url, const net::Deadline& deadline);
std::optional<std::string> fetchHttpsReply(const KeyUrl& url, const net::Deadline& deadline);

// Says that the reply did not arrive (whole) in time or could not be read.
void printReplyReadFailure();

}  // namespace keldra
