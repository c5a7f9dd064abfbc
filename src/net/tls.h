// TLS over a connected socket, for both ends: the tool's clients (with or
// without checking the peer, with or without a client identity) and the
// stand-in build service (a server that may require client certificates).
// OpenSSL stays behind this header: nothing here names its types.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/deadline.h"

namespace keldra::net {

struct TlsClientOptions {
    // Check the peer's certificate chain against the trust anchors below and
    // its name against `serverName`; the handshake fails otherwise.
    bool verifyPeer = false;
    // PEM certificates trusted as anchors (any number, may be empty).
    std::string trustPem;
    // Also trust the system's default certificate store.
    bool trustSystemStore = false;
    // The client identity: an unencrypted private key and its certificate
    // (then any chain certificates) in PEM, in any order. Empty: none.
    std::string credentialsPem;
    // Sent as the server name (SNI) unless it is an IP address; when
    // verifying, the certificate must name this host or address. Empty: no
    // server name is sent and, when verifying, none is checked.
    std::string serverName;
};

struct TlsServerOptions {
    // The server's unencrypted private key and certificate chain in PEM.
    std::string credentialsPem;
    // The PEM certificates a client's certificate must chain to.
    std::string clientCaPem;
    // Every client must present a certificate that chains to clientCaPem;
    // others fail the handshake. An empty clientCaPem is then a setup
    // error, never a server that quietly accepts anyone.
    bool requireClientCertificate = true;
};

// What failed while a context was set up.
enum class TlsSetupError {
    None,
    Library,       // the TLS library could not make a context
    Certificate,   // no usable certificate in the identity
    PrivateKey,    // no usable private key, or it does not match the certificate
    TrustAnchors,  // a trust anchor text holds no usable certificate
};

// The settings shared by many sessions. Move-only; thread-safe to use from
// several threads at once once made.
class TlsContext {
public:
    // A context, or an empty one with the reason in `error`. The library's
    // error queue keeps the details for the caller to print.
    static TlsContext client(const TlsClientOptions& options, TlsSetupError& error);
    static TlsContext server(const TlsServerOptions& options, TlsSetupError& error);

    TlsContext();
    ~TlsContext();
    TlsContext(TlsContext&&) noexcept;
    TlsContext& operator=(TlsContext&&) noexcept;
    explicit operator bool() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend class TlsSession;
};

// How a handshake went.
struct TlsHandshake {
    bool ok = false;
    // The library's error class for the failing call (SSL_get_error), 0 when ok.
    int errorClass = 0;
    // Why the peer's certificate was refused, when it was ("certificate has
    // expired", "hostname mismatch", ...); empty otherwise.
    std::string verifyError;
    // The deadline passed before the handshake was done.
    bool timedOut = false;
};

// What one read gave.
enum class TlsReadStatus {
    Data,         // `bytes` bytes arrived
    Retry,        // nothing yet; read again
    CleanClose,   // the peer sent its close alert
    AbruptClose,  // the connection ended without a close alert
    TimedOut,     // the receive time limit or the deadline passed without data
    Failed,       // any other error (details in the library's error queue)
};

struct TlsRead {
    TlsReadStatus status = TlsReadStatus::Failed;
    size_t bytes = 0;
    int result = 0;      // the raw result of the library's read call
    int errorClass = 0;  // its error class
};

struct TlsWrite {
    bool ok = false;
    int result = 0;         // the raw result of the library's write call
    int errorClass = 0;     // its error class
    bool timedOut = false;  // the deadline passed before the peer took the bytes
};

// One TLS connection over a socket that the caller owns and closes after
// the session is gone. Move-only.
class TlsSession {
public:
    // Client side: performs the handshake on `fd`, giving up when
    // `deadline` passes, however the peer paces its bytes.
    static TlsSession connect(const TlsContext& context, int fd, const TlsClientOptions& options,
                              TlsHandshake& handshake,
                              const Deadline& deadline = Deadline::never());
    // Server side: performs the handshake on an accepted `fd`.
    static TlsSession accept(const TlsContext& context, int fd, TlsHandshake& handshake);

    TlsSession();
    ~TlsSession();
    TlsSession(TlsSession&&) noexcept;
    TlsSession& operator=(TlsSession&&) noexcept;
    explicit operator bool() const;

    // Leaves the socket non-blocking for the rest of the session, so that
    // calls with a deadline need not switch its mode each time; calls
    // without one still wait as long as it takes, and shutdown() sends the
    // close alert without waiting. False (nothing changed) when the mode
    // cannot be set.
    bool keepSocketNonBlocking();

    // One write of at most `size` bytes (the library writes all of it or
    // fails); with a deadline it fails once that passes.
    TlsWrite write(const void* data, size_t size);
    TlsWrite write(const void* data, size_t size, const Deadline& deadline);
    // Writes everything, in pieces of at most `chunk` bytes; false on an error.
    bool writeAll(std::string_view data, size_t chunk = 16384);
    // One read of at most `size` bytes.
    TlsRead read(void* buffer, size_t size);
    // The same, waiting for data at most until `deadline` (TimedOut then),
    // also when the peer sends a record a byte at a time.
    TlsRead read(void* buffer, size_t size, const Deadline& deadline);
    // Bytes already decrypted and waiting to be read.
    int pending() const;
    // Sends the close alert; returns the library's shutdown result (1 when
    // both sides' alerts have been exchanged).
    int shutdown();
    // The peer's certificate subject ("CN=..."), or empty when it sent none.
    std::string peerSubject() const;
    // The negotiated protocol version ("TLSv1.3").
    std::string protocol() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The first line of the library's queued error descriptions, and clears the
// queue (for log lines); empty when nothing is queued.
std::string takeTlsErrorText();
// Clears the library's error queue.
void clearTlsErrors();

}  // namespace keldra::net
