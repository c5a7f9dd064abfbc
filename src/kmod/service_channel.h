// One exchange with the kernel module build service: a fresh, verified TLS
// connection per request, the whole reply read until the service closes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keldra {

inline constexpr int kBuildServicePort = 443;
// A reply may hold at most this many bytes.
inline constexpr size_t kMaxServiceReplyBytes = 52428800;
// Requests go out in pieces of at most this many bytes; replies are read
// in pieces of this size.
inline constexpr size_t kServiceChunkBytes = 4096;

// Where the build service is: the host of --host and its port, 443 unless
// the value ends in ":<port>".
struct ServiceAddress {
    std::string host;
    int port = kBuildServicePort;
};

// The address of a --host value, or none when its port is not a number from
// 1 to 65535 or its host part is empty.
std::optional<ServiceAddress> parseServiceAddress(std::string_view buildHost);

// "GET <path> HTTP/1.0", the Host line with `host` as given, a blank line and
// one more CR LF.
std::string serviceGetRequest(std::string_view path, std::string_view host);

// Sends `request` to the build service of --host and reads the whole reply
// into `reply`. Returns the number of reply bytes, or -1 (after printing
// why) when the service could not be reached or did not prove its identity;
// nothing is sent then. With `newlineAfter` a newline ends the activity
// indicator's line after a clean close. Faults of the exchange itself end
// the run (fatalError / fatalTlsError).
int serviceRequest(std::string_view request, std::string& reply, bool newlineAfter);

// Paths of the trust settings below the base directory.
inline constexpr const char* kServiceCaFile = "conf/buildservice-ca.pem";
inline constexpr const char* kServiceClientFile = "conf/buildservice-client.pem";

}  // namespace keldra
