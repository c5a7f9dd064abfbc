// The two small clients that ask a server for "/public_info": plain HTTP and
// HTTP over TLS. Both send one HTTP/1.0 GET and read the reply until the
// server closes the connection or kMaxReplyBytes have arrived.
#pragma once

#include <optional>
#include <string>

#include "keys/key_url.h"
#include "util/handles.h"

namespace keldra {

inline constexpr const char* kPublicInfoPath = "/public_info";
// The reply is kept in an 8,096-byte text buffer, terminator included.
inline constexpr size_t kMaxReplyBytes = 8095;
// The reply is read until the server closes the connection; a server that
// keeps it open without sending anything is given up on after this long,
// keeping what arrived.
inline constexpr int kReplyTimeoutSeconds = 15;

// A TCP connection to a key server, or an empty descriptor after printing
// why (nothing is printed when the resolver cannot be started).
UniqueFd connectKeyServer(const std::string& host, int port);

// The request text; `hostValue` is the fixed Host header value of a client.
std::string publicInfoRequest(const char* hostValue);

// The reply text (possibly empty), or none after printing why.
std::optional<std::string> fetchHttpReply(const KeyUrl& url);
std::optional<std::string> fetchHttpsReply(const KeyUrl& url);

}  // namespace keldra
