/*
 * Carries out one request and reply with the build service. parseServiceAddress splits --host,
 * channelSettings and channelContext build the TLS client setup from files under the base
 * directory or built-in text, and ServiceConnection::open connects and shakes hands under a single
 * deadline. send then writes the request in pieces, and receive reads until the service closes,
 * optionally handing the body to a ReplyBodySink. serviceRequest runs open, send and receive in
 * that order on a fresh connection each time, so send and receive are only reached after open
 * succeeded.
 */
#include "kmod/service_channel.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "build_service_credentials.h"
#include "core/components.h"
#include "core/console.h"
#include "core/setup_options.h"
#include "kmod/spinner.h"
#include "net/connect.h"
#include "net/sigpipe.h"
#include "net/tls.h"
#include "util/numbers.h"
#include "util/text_file.h"

namespace keldra {
namespace {

// Where the body of `reply` begins, once its head has arrived (npos before).
size_t replyBodyStart(const std::string& reply) {
    // For "HTTP/1.0 200 OK\r\n\r\nabc" the marker is found at 15, so the body starts at 19;
    // without the marker npos is passed through unchanged.
    constexpr std::string_view kHeadEnd = "\r\n\r\n";
    size_t end = reply.find(kHeadEnd);
    return end == std::string::npos ? end : end + kHeadEnd.size();
}

// Once the head of a reply has arrived (its body begins at `bodyStart`),
// room for the whole reply it announces is taken at once (within the reply
// limit), so that a large reply is not moved again and again as the text
// grows.
void reserveAnnouncedReply(std::string& reply, size_t bodyStart) {
    // Only this exact, case-sensitive spelling is looked for, and only inside the head, so a body
    // that happens to contain it is ignored.
    constexpr std::string_view kLength = "Content-Length: ";
    std::string_view head(reply.data(), bodyStart);
    size_t at = head.find(kLength);
    if (at != std::string_view::npos) {
        int64_t length = leadingInteger(head.substr(at + kLength.size()));
        // The length is checked alone before it is added, so a huge announced value cannot wrap
        // bodyStart + length; e.g. a head of 100 bytes announcing 1000 reserves 1100, while a
        // missing, zero or oversized length reserves nothing and the text simply grows.
        if (length > 0 && static_cast<uint64_t>(length) <= kMaxServiceReplyBytes &&
            bodyStart + static_cast<size_t>(length) <= kMaxServiceReplyBytes) {
            reply.reserve(bodyStart + static_cast<size_t>(length));
        }
    }
}

// The PEM text of a trust setting: the file below the base directory when it
// exists, otherwise the built-in default. A file that exists but cannot be
// read ends the run: falling back would quietly trust or present something
// the administrator replaced.
std::string trustSetting(const char* relative, std::string_view builtIn, const char* failure) {
    auto path = pathUnderWorkingDir(relative);
    // No resolvable path or no file there means the built-in text is used; the file is only read
    // when it exists.
    if (!path || !fileExists(*path)) {
        return std::string(builtIn);
    }
    auto text = readTextFile(*path);
    // The path and errno are printed before fatalTlsError, so the reason names the file that
    // failed.
    if (!text) {
        std::fprintf(stderr, "%s: %s\n", path->c_str(), std::strerror(errno));
        fatalTlsError(failure);
    }
    debugPrint("Using %s", path->c_str());
    return *text;
}

net::TlsClientOptions channelSettings(const ServiceAddress& address) {
    net::TlsClientOptions settings;
    // Peer verification is always on, and the server name sent and checked is the host part alone,
    // without the port.
    settings.verifyPeer = true;
    settings.serverName = address.host;
    auto caPath = pathUnderWorkingDir(kServiceCaFile);
    // The same existence test is made again inside trustSetting, whose empty built-in is never
    // reached on this branch.
    if (caPath && fileExists(*caPath)) {
        // A site's own anchors replace the built-in ones entirely.
        settings.trustPem = trustSetting(kServiceCaFile, {}, "Can't read CA certificate file");
    } else {
        // Without a site file, the embedded anchors are used together with the system store.
        settings.trustPem = std::string(embedded::kDevelopmentCaView());
        settings.trustSystemStore = true;
    }
    // Client credentials are always set: the site file when present, otherwise the embedded
    // default.
    settings.credentialsPem =
        trustSetting(kServiceClientFile, embedded::kDefaultClientCredentialsView(),
                     "Can't read certificate file");
    return settings;
}

net::TlsContext channelContext(const net::TlsClientOptions& settings) {
    net::TlsSetupError error = net::TlsSetupError::None;
    net::TlsContext context = net::TlsContext::client(settings, error);
    // Each setup error ends the run with its own message; only None reaches the return.
    switch (error) {
    case net::TlsSetupError::None:
        break;
    case net::TlsSetupError::Certificate:
        fatalTlsError("Can't read certificate file");
    case net::TlsSetupError::PrivateKey:
        fatalTlsError("Can't read key file");
    case net::TlsSetupError::TrustAnchors:
        fatalTlsError("Can't read CA certificate file");
    case net::TlsSetupError::Library:
        fatalTlsError("Can't create TLS context");
    }
    return context;
}

// A connected socket to the service by `deadline`, or an empty one after
// the messages.
UniqueFd tcp_connect(const ServiceAddress& address, const net::Deadline& deadline) {
    net::Connection connection = net::connect_host(address.host, address.port, deadline);
    switch (connection.failure) {
    case net::ConnectFailure::None:
        debugPrint("socket successful");
        debugPrint("connect successful");
        debugPrint("sock = %d", connection.fd.get());
        break;
    // Nothing is printed here for this case, unlike the others.
    case net::ConnectFailure::ResolverUnavailable:
        break;
    case net::ConnectFailure::NotResolved:
        consolePrint("Couldn't connect socket: unknown host '%s'", address.host.c_str());
        break;
    case net::ConnectFailure::LookupTimedOut:
        consolePrint(
            "Couldn't connect socket: no answer from the name server for '%s' within %d "
            "seconds",
            address.host.c_str(), kServiceOpenSeconds);
        break;
    case net::ConnectFailure::Socket:
        consolePrint("Couldn't create socket: %s", std::strerror(connection.error));
        break;
    case net::ConnectFailure::Connect:
        consolePrint("Couldn't connect socket: %s", std::strerror(connection.error));
        break;
    }
    // The fd is empty on every failure, which is what open tests.
    return std::move(connection.fd);
}

void showReceivedHeader(const std::string& reply) {
    printLine("RECEIVING ---");
    size_t end = reply.find("\r\n\r\n");
    // Without a complete head only the first marker is printed.
    if (end != std::string::npos) {
        std::fwrite(reply.data(), 1, end, stdout);
        printLine("\nRECEIVING ---");
    }
}

}  // namespace

std::optional<ServiceAddress> parseServiceAddress(std::string_view buildHost) {
    ServiceAddress address;
    // The last colon splits host from port, so "host:8443" gives port 8443 and a value without a
    // colon keeps 443.
    size_t colon = buildHost.rfind(':');
    if (colon == std::string_view::npos) {
        address.host = std::string(buildHost);
    } else {
        std::string_view port = buildHost.substr(colon + 1);
        // Only 1 to 5 digits pass here; "99999" passes this test and is then refused by the range
        // check, and "host:" is refused for its empty port.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        address.port = leadingInt(port);
        address.host = std::string(buildHost.substr(0, colon));
    }
    if (address.host.empty() || address.port < 1 || address.port > 65535) {
        return std::nullopt;
    }
    return address;
}

// Callers pass the --host value as host, so a port given there also appears in the Host line.
std::string serviceGetRequest(std::string_view path, std::string_view host) {
    std::string request = "GET ";
    request += path;
    request += " HTTP/1.0\r\nHost: ";
    request += host;
    request += "\r\n\r\n\r\n";
    return request;
}

// Members are destroyed in reverse order of declaration, so the sigpipe guard goes first and lasts
// as long as everything else.
struct ServiceConnection::Impl {
    net::TlsClientOptions settings;
    net::TlsContext context;
    UniqueFd sock;
    net::TlsSession session;
    net::TlsHandshake handshake;
    net::SigpipeIgnored sigpipe;
};

ServiceConnection::ServiceConnection() : impl_(std::make_unique<Impl>()) {}

ServiceConnection::~ServiceConnection() {
    // The session goes before the socket it runs on.
    impl_->session = net::TlsSession();
}

// The address is parsed again from the options, so open works even for a caller that never checked
// it.
ServiceConnection::Failure ServiceConnection::open() {
    const std::string& buildHost = options().buildHost;
    auto address = parseServiceAddress(buildHost);
    if (!address) {
        return Failure::Address;
    }
    impl_->settings = channelSettings(*address);
    // A failed TLS setup ends the run inside channelContext rather than returning a Failure.
    impl_->context = channelContext(impl_->settings);
    // One bound for reaching the service: the lookup, the connect and the
    // handshake together.
    net::Deadline deadline = net::Deadline::afterSeconds(kServiceOpenSeconds);
    debugPrint("tcp_connect %s,%d", address->host.c_str(), address->port);
    impl_->sock = tcp_connect(*address, deadline);
    if (!impl_->sock) {
        return Failure::Connect;
    }
    // The same deadline as the connect is passed on, so time spent on the lookup and connect
    // shortens what is left for the handshake.
    impl_->session = net::TlsSession::connect(impl_->context, impl_->sock.get(), impl_->settings,
                                              impl_->handshake, deadline);
    if (!impl_->session) {
        // Queued TLS errors are cleared so they do not surface in a later call.
        net::clearTlsErrors();
        if (impl_->handshake.timedOut) {
            debugPrint("No complete handshake within %d seconds", kServiceOpenSeconds);
        }
        return Failure::Handshake;
    }
    // Every later call has its own bound: the socket stays non-blocking
    // rather than being switched for each of the thousands of reads of a
    // large reply.
    impl_->session.keepSocketNonBlocking();
    return Failure::None;
}

int ServiceConnection::handshakeErrorClass() const { return impl_->handshake.errorClass; }

const std::string& ServiceConnection::verifyError() const { return impl_->handshake.verifyError; }

// Each piece gets a fresh idle deadline, and partial writes are absorbed by adding the bytes
// actually taken; 10000 bytes with pieces of 4096 go as 4096, 4096 and 1808 when each write is
// taken whole.
void ServiceConnection::send(std::string_view data, bool traced, size_t piece) {
    size_t sent = 0;
    while (sent < data.size()) {
        size_t size = std::min(data.size() - sent, piece);
        net::TlsWrite written = impl_->session.write(
            data.data() + sent, size, net::Deadline::afterSeconds(kServiceIdleSeconds));
        if (traced) {
            debugPrint("Checking return status: %d", written.result);
        }
        if (written.timedOut) {
            debugPrint("The service took no byte for %d seconds", kServiceIdleSeconds);
        }
        if (!written.ok) {
            fatalTlsError("SSL write problem");
        }
        sent += static_cast<size_t>(written.result);
        if (traced) {
            debugPrint("Sent %d bytes", static_cast<int>(sent));
        }
    }
}

// Bytes collect in reply until the head ends; then the sink may claim the body, after which later
// chunks bypass reply. Retry reads loop, an abrupt close returns with whatever arrived, and a
// clean close must also shut down cleanly.
void ServiceConnection::receive(std::string& reply, ReplyStyle style, bool newlineAfter,
                                ReplyBodySink* sink) {
    net::TlsSession& session = impl_->session;
    bool indicator = style == ReplyStyle::Indicator;
    reply.clear();
    if (sink != nullptr) {
        sink->discard();
    }
    bool streaming = false;
    size_t streamed = 0;
    if (indicator) {
        debugPrint("Waiting for reply...");
    }
    std::time_t start = std::time(nullptr);
    // A single read buffer sized to one full TLS record.
    char chunk[kServiceReadBytes];
    // The head has been looked at (or will never come): the body is streamed
    // to the sink or its room taken.
    bool headHandled = false;
    for (;;) {
        if (indicator) {
            advanceSpinner();
            debugPrint("pending: %d", session.pending());
            debugPrint("SSL_read");
        }
        std::time_t before = std::time(nullptr);
        net::TlsRead got =
            session.read(chunk, sizeof chunk, net::Deadline::afterSeconds(kServiceIdleSeconds));
        if (indicator) {
            std::time_t after = std::time(nullptr);
            debugPrint("SSL_read_over");
            debugPrint("** %2.0f seconds to SSL_read", std::difftime(after, before));
            debugPrint("received %d SSL_read", got.result);
        }
        switch (got.status) {
        case net::TlsReadStatus::Data:
            if (indicator) {
                debugPrint("SSL_ERROR_NONE");
            }
            // Streamed bytes count toward the limit too: a 100-byte head with 52428750 bytes
            // streamed fails on the next 100-byte chunk, since 52428950 exceeds 52428800.
            if (reply.size() + streamed + got.bytes > kMaxServiceReplyBytes) {
                fatalError("Return data is too large for buffer");
            }
            if (streaming) {
                sink->take(std::string_view(chunk, got.bytes));
                streamed += got.bytes;
                continue;
            }
            reply.append(chunk, got.bytes);
            if (!headHandled) {
                size_t bodyStart = replyBodyStart(reply);
                if (bodyStart == std::string::npos) {
                    // So much without a head means none is coming.
                    headHandled = reply.size() > 65536;
                    continue;
                }
                headHandled = true;
                // The sink sees the head through the blank line; when it accepts, the body bytes
                // already read are handed over and reply is cut back to the head.
                if (sink != nullptr && sink->begin(std::string_view(reply).substr(0, bodyStart))) {
                    streaming = true;
                    sink->take(std::string_view(reply).substr(bodyStart));
                    streamed = reply.size() - bodyStart;
                    reply.resize(bodyStart);
                    continue;
                }
                reserveAnnouncedReply(reply, bodyStart);
            }
            continue;
        case net::TlsReadStatus::Retry:
            if (indicator) {
                debugPrint("SSL_ERROR_WANT_READ");
            }
            continue;
        // This is not fatal: the caller receives the partial reply and its size.
        case net::TlsReadStatus::AbruptClose:
            std::fflush(stdout);
            std::fputs("SSL Error: Premature close\n", stderr);
            net::clearTlsErrors();
            return;
        case net::TlsReadStatus::CleanClose: {
            double reading = std::difftime(std::time(nullptr), start);
            if (indicator) {
                debugPrint("SSL_ERROR_ZERO_RETURN");
                debugPrint("** %2.0f seconds to read\n", reading);
            } else {
                debugPrint("+%2.0f seconds to read", reading);
            }
            // The clock is restarted so the next trace measures the shutdown alone.
            start = std::time(nullptr);
            int closed = session.shutdown();
            double closing = std::difftime(std::time(nullptr), start);
            if (indicator) {
                debugPrint("** %2.0f seconds to shutdown\n", closing);
            } else {
                debugPrint("+%2.0f seconds to shutdown\n", closing);
            }
            // Only a result of 1 counts as a completed shutdown; anything else ends the run.
            if (closed != 1) {
                fatalTlsError("Shutdown failed");
            }
            // The newline ends the indicator's line, which --silent never draws.
            if (indicator && newlineAfter && !options().silent) {
                consolePrint("\n");
            }
            if (indicator && options().debug) {
                showReceivedHeader(reply);
            }
            return;
        }
        case net::TlsReadStatus::TimedOut:
            debugPrint("No reply byte for %d seconds", kServiceIdleSeconds);
            fatalTlsError("SSL read problem");
        case net::TlsReadStatus::Failed:
            fatalTlsError("SSL read problem");
        }
    }
}

void printVerifyFailure(const ServiceConnection& connection) {
    if (!connection.verifyError().empty()) {
        consolePrint("Certificate verification failed: %s\n", connection.verifyError().c_str());
    }
}

void printAddressFailure() {
    consolePrint(
        "Invalid build service address '%s': give a host name or address, "
        "optionally followed by ':' and a port from 1 to 65535\n",
        options().buildHost.c_str());
}

// Every call opens a new connection. On an open failure the reason is printed and -1 returned
// before anything is sent. A reply closed before any byte returns 0, which callers such as
// requestPage count as reached.
int serviceRequest(std::string_view request, std::string& reply, bool newlineAfter,
                   ReplyBodySink* sink) {
    reply.clear();
    ServiceConnection connection;
    switch (connection.open()) {
    case ServiceConnection::Failure::None:
        break;
    case ServiceConnection::Failure::Address:
        printAddressFailure();
        return -1;
    case ServiceConnection::Failure::Connect:
        consolePrint("\nFailed to create a socket to remote host.\n");
        return -1;
    case ServiceConnection::Failure::Handshake:
        consolePrint("\nSSL connect failed to remote: %d\n", connection.handshakeErrorClass());
        printVerifyFailure(connection);
        return -1;
    }
    debugPrint("---- Sending: %.*s", static_cast<int>(request.size()), request.data());
    debugPrint("---- Sending: ");
    debugPrint("Sending %d bytes", static_cast<int>(request.size()));
    // The request goes out traced and in pieces of the default size.
    connection.send(request, true);
    connection.receive(reply, ReplyStyle::Indicator, newlineAfter, sink);
    // The int cast holds, since receive ends the run before reply can exceed the 52428800-byte
    // limit.
    return static_cast<int>(reply.size());
}

}  // namespace keldra
