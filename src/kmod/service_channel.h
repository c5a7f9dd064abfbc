// One exchange with the kernel module build service: a fresh, verified TLS
// connection per request, the whole reply read until the service closes it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace keldra {

inline constexpr int kBuildServicePort = 443;
// A reply may hold at most this many bytes.
inline constexpr size_t kMaxServiceReplyBytes = 52428800;
// Requests go out in pieces of at most this many bytes.
inline constexpr size_t kServiceChunkBytes = 4096;
// Replies are read in pieces of up to this size, a whole TLS record.
inline constexpr size_t kServiceReadBytes = 16384;
// The name lookup, the connect and the TLS handshake together end within
// this many seconds.
inline constexpr int kServiceOpenSeconds = 30;
// A reply from which no byte has arrived for this long is given up on, and
// so is a request of which the service has taken no byte for this long.
inline constexpr int kServiceIdleSeconds = 60;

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

// Takes the body of a reply as it arrives instead of the reply text, once
// its head is in: a large module goes to its file rather than into memory.
class ReplyBodySink {
public:
    virtual ~ReplyBodySink() = default;
    // Forgets any body taken before; called as each reply begins.
    virtual void discard() = 0;
    // Sees the head (through the blank line) and says whether it takes the
    // body that follows.
    virtual bool begin(std::string_view head) = 0;
    virtual void take(std::string_view bytes) = 0;
};

// How a reply is read: the lookup, connection test and status requests turn
// the activity indicator and trace every read; the upload's reply does
// neither (the transfer meter has just ended).
enum class ReplyStyle { Indicator, Quiet };

// One verified TLS connection to the build service of --host, for one
// request. Nothing is reused between connections.
class ServiceConnection {
public:
    enum class Failure { None, Address, Connect, Handshake };

    ServiceConnection();
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // Loads the trust settings (a file that cannot be read ends the run),
    // connects and performs the handshake. On failure the connect's own
    // message ("Couldn't connect socket: ...") has been printed; the caller
    // says the rest (see printHandshakeFailure).
    Failure open();
    // "SSL connect failed to remote: %d" style details of a failed handshake:
    // the library's error class and, when the service's certificate was
    // refused, why.
    int handshakeErrorClass() const;
    const std::string& verifyError() const;

    // Writes `data` in pieces of at most `piece` bytes; a failed write, or
    // one the service does not take within kServiceIdleSeconds, ends the
    // run ("SSL write problem"). `traced` writes the per-piece trace.
    void send(std::string_view data, bool traced, size_t piece = kServiceChunkBytes);
    // Reads the whole reply until the service closes the connection; when
    // no byte arrives for kServiceIdleSeconds the run ends ("SSL read
    // problem"). With a `sink` that takes the body, `reply` holds the head
    // only. The reply limit counts the body all the same.
    void receive(std::string& reply, ReplyStyle style, bool newlineAfter,
                 ReplyBodySink* sink = nullptr);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Prints the reason for a refused service certificate, if there was one.
void printVerifyFailure(const ServiceConnection& connection);
// Says that --host is not a usable service address.
void printAddressFailure();

// Sends `request` to the build service of --host and reads the whole reply
// into `reply` (the head only when `sink` took the body). Returns the number
// of bytes in `reply`, or -1 (after printing
// why) when the service could not be reached or did not prove its identity;
// nothing is sent then. With `newlineAfter` a newline ends the activity
// indicator's line after a clean close. Faults of the exchange itself end
// the run (fatalError / fatalTlsError).
int serviceRequest(std::string_view request, std::string& reply, bool newlineAfter,
                   ReplyBodySink* sink = nullptr);

// Paths of the trust settings below the base directory.
inline constexpr const char* kServiceCaFile = "conf/buildservice-ca.pem";
inline constexpr const char* kServiceClientFile = "conf/buildservice-client.pem";

}  // namespace keldra
