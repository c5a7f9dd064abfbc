#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "net/openssl_handles.h"

namespace keldra::net {

struct TlsContext::Impl {
    UniqueSslCtx ctx;
};

struct TlsSession::Impl {
    UniqueSsl ssl;
    // The socket was left non-blocking when the session was made with a
    // deadline: every call then waits on the socket itself, and no call
    // has to switch the socket's mode back and forth.
    bool nonBlocking = false;
};

namespace {

// Keys are never protected by a pass phrase here: an encrypted key fails
// to load instead of prompting on the terminal.
int emptyPassphrase(char* buffer, int size, int /*rwflag*/, void* /*userdata*/) {
    if (size < 1) {
        return 0;
    }
    buffer[0] = '\0';
    return 0;
}

UniqueBio memoryBio(std::string_view text) {
    return UniqueBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order. Other blocks (keys) are skipped.
std::vector<UniqueX509> readCertificates(std::string_view pem) {
    std::vector<UniqueX509> certificates;
    UniqueBio bio = memoryBio(pem);
    if (!bio) {
        return certificates;
    }
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, emptyPassphrase, nullptr)) {
        certificates.emplace_back(cert);
    }
    // Reading stops with a "no start line" error at the end of the text.
    if (!certificates.empty()) {
        ERR_clear_error();
    }
    return certificates;
}

UniqueEvpPkey readPrivateKey(std::string_view pem) {
    UniqueBio bio = memoryBio(pem);
    if (!bio) {
        return {};
    }
    return UniqueEvpPkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, emptyPassphrase, nullptr));
}

// Loads a private key and its certificate chain from one PEM text.
bool useIdentity(SSL_CTX* ctx, std::string_view pem, TlsSetupError& error) {
    std::vector<UniqueX509> chain = readCertificates(pem);
    if (chain.empty() || SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
        error = TlsSetupError::Certificate;
        return false;
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
            error = TlsSetupError::Certificate;
            return false;
        }
    }
    UniqueEvpPkey key = readPrivateKey(pem);
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        error = TlsSetupError::PrivateKey;
        return false;
    }
    return true;
}

// Adds the PEM certificates to the context's trust store; false when the
// text holds none.
bool addTrustAnchors(SSL_CTX* ctx, std::string_view pem, bool asClientCaList) {
    std::vector<UniqueX509> anchors = readCertificates(pem);
    if (anchors.empty()) {
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const UniqueX509& cert : anchors) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            // The same certificate twice is no reason to fail.
            ERR_clear_error();
        }
        if (asClientCaList) {
            SSL_CTX_add_client_CA(ctx, cert.get());
        }
    }
    return true;
}

bool isIpAddress(const std::string& name) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

TlsContext::Impl* newContext(const SSL_METHOD* method) {
    UniqueSslCtx ctx(SSL_CTX_new(method));
    if (!ctx) {
        return nullptr;
    }
    SSL_CTX_set_default_passwd_cb(ctx.get(), emptyPassphrase);
    return new TlsContext::Impl{std::move(ctx)};
}

}  // namespace

TlsContext::TlsContext() = default;
TlsContext::~TlsContext() = default;
TlsContext::TlsContext(TlsContext&&) noexcept = default;
TlsContext& TlsContext::operator=(TlsContext&&) noexcept = default;
TlsContext::operator bool() const { return impl_ && impl_->ctx; }

TlsContext TlsContext::client(const TlsClientOptions& options, TlsSetupError& error) {
    error = TlsSetupError::None;
    TlsContext context;
    std::unique_ptr<Impl> impl(newContext(TLS_client_method()));
    if (!impl) {
        error = TlsSetupError::Library;
        return context;
    }
    SSL_CTX* ctx = impl->ctx.get();
    if (!options.credentialsPem.empty() && !useIdentity(ctx, options.credentialsPem, error)) {
        return context;
    }
    if (options.verifyPeer) {
        if (!options.trustPem.empty() && !addTrustAnchors(ctx, options.trustPem, false)) {
            error = TlsSetupError::TrustAnchors;
            return context;
        }
        // The system's store is used through its hashed directory, which is
        // read only for the certificates a handshake asks for; loading the
        // whole bundle file would parse every certificate on every
        // connection. A system without a default store still has the
        // anchors above.
        if (options.trustSystemStore && SSL_CTX_set_default_verify_dir(ctx) != 1) {
            ERR_clear_error();
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    context.impl_ = std::move(impl);
    return context;
}

TlsContext TlsContext::server(const TlsServerOptions& options, TlsSetupError& error) {
    error = TlsSetupError::None;
    TlsContext context;
    std::unique_ptr<Impl> impl(newContext(TLS_server_method()));
    if (!impl) {
        error = TlsSetupError::Library;
        return context;
    }
    SSL_CTX* ctx = impl->ctx.get();
    if (!useIdentity(ctx, options.credentialsPem, error)) {
        return context;
    }
    // Every connection is new: no session cache and no resumption tickets.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (options.requireClientCertificate) {
        if (!addTrustAnchors(ctx, options.clientCaPem, true)) {
            error = TlsSetupError::TrustAnchors;
            return context;
        }
        static const unsigned char kSessionContext[] = "keldra";
        SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    context.impl_ = std::move(impl);
    return context;
}

TlsSession::TlsSession() = default;
TlsSession::~TlsSession() = default;
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::operator bool() const { return impl_ && impl_->ssl; }

namespace {

// A connection over `fd` (which stays the caller's to close), or nullptr.
SSL* newConnection(const TlsContext::Impl* context, int fd) {
    if (context == nullptr || !context->ctx) {
        return nullptr;
    }
    SSL* ssl = SSL_new(context->ctx.get());
    if (ssl == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new_socket(fd, BIO_NOCLOSE);
    if (bio == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_bio(ssl, bio, bio);  // the connection owns the channel now
    return ssl;
}

// Repeats `call` (one library call on `ssl`, whose socket is non-blocking),
// waiting for the socket between tries, until the call no longer asks to
// wait or `deadline` passes (then `timedOut` is set). Returns the last
// result; SSL_get_error on it still gives its class.
template <typename Call>
int callOnNonBlocking(SSL* ssl, const Deadline& deadline, bool& timedOut, Call call) {
    int fd = SSL_get_fd(ssl);
    timedOut = false;
    for (;;) {
        int result = call();
        int errorClass = SSL_get_error(ssl, result);
        short events = errorClass == SSL_ERROR_WANT_READ    ? POLLIN
                       : errorClass == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                            : 0;
        if (events == 0) {
            return result;
        }
        if (!waitForSocket(fd, events, deadline)) {
            timedOut = true;
            return result;
        }
    }
}

// Repeats `call` (one library call on `ssl`) with the socket non-blocking,
// waiting for the socket between tries, until the call no longer asks to
// wait or `deadline` passes (then `timedOut` is set). Returns the last
// result; SSL_get_error on it still gives its class.
template <typename Call>
int callBefore(SSL* ssl, const Deadline& deadline, bool& timedOut, Call call) {
    int fd = SSL_get_fd(ssl);
    NonBlockingScope nonBlocking(fd);
    return callOnNonBlocking(ssl, deadline, timedOut, call);
}

void recordFailure(SSL* ssl, int result, bool checkedPeer, TlsHandshake& handshake) {
    handshake.ok = false;
    handshake.errorClass = SSL_get_error(ssl, result);
    long verdict = SSL_get_verify_result(ssl);
    if (checkedPeer && verdict != X509_V_OK) {
        handshake.verifyError = X509_verify_cert_error_string(verdict);
    }
}

}  // namespace

TlsSession TlsSession::connect(const TlsContext& context, int fd, const TlsClientOptions& options,
                               TlsHandshake& handshake, const Deadline& deadline) {
    handshake = TlsHandshake{};
    TlsSession session;
    UniqueSsl ssl(newConnection(context.impl_.get(), fd));
    if (!ssl) {
        handshake.errorClass = SSL_ERROR_SSL;
        return session;
    }
    if (!options.serverName.empty()) {
        bool address = isIpAddress(options.serverName);
        if (!address) {
            SSL_set_tlsext_host_name(ssl.get(), options.serverName.c_str());
        }
        if (options.verifyPeer) {
            int set = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()),
                                                              options.serverName.c_str())
                              : SSL_set1_host(ssl.get(), options.serverName.c_str());
            if (set != 1) {
                handshake.errorClass = SSL_ERROR_SSL;
                return session;
            }
        }
    }
    SSL* connection = ssl.get();
    bool timedOut = false;
    int result = deadline.isNever() ? SSL_connect(connection)
                                    : callBefore(connection, deadline, timedOut,
                                                 [connection] { return SSL_connect(connection); });
    if (result <= 0) {
        recordFailure(connection, result, options.verifyPeer, handshake);
        handshake.timedOut = timedOut;
        return session;
    }
    handshake.ok = true;
    session.impl_ = std::make_unique<Impl>(Impl{std::move(ssl)});
    return session;
}

TlsSession TlsSession::accept(const TlsContext& context, int fd, TlsHandshake& handshake) {
    handshake = TlsHandshake{};
    TlsSession session;
    UniqueSsl ssl(newConnection(context.impl_.get(), fd));
    if (!ssl) {
        handshake.errorClass = SSL_ERROR_SSL;
        return session;
    }
    int result = SSL_accept(ssl.get());
    if (result <= 0) {
        recordFailure(ssl.get(), result, true, handshake);
        return session;
    }
    handshake.ok = true;
    session.impl_ = std::make_unique<Impl>(Impl{std::move(ssl)});
    return session;
}

bool TlsSession::keepSocketNonBlocking() {
    int fd = SSL_get_fd(impl_->ssl.get());
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
        return false;
    }
    impl_->nonBlocking = true;
    // Whole records, and the start of the next, in one read of the socket.
    SSL_set_read_ahead(impl_->ssl.get(), 1);
    return true;
}

TlsWrite TlsSession::write(const void* data, size_t size) {
    if (impl_->nonBlocking) {
        return write(data, size, Deadline::never());
    }
    TlsWrite outcome;
    int length = static_cast<int>(size > INT_MAX ? INT_MAX : size);
    outcome.result = SSL_write(impl_->ssl.get(), data, length);
    outcome.errorClass = SSL_get_error(impl_->ssl.get(), outcome.result);
    outcome.ok = outcome.errorClass == SSL_ERROR_NONE && outcome.result > 0;
    return outcome;
}

TlsWrite TlsSession::write(const void* data, size_t size, const Deadline& deadline) {
    if (deadline.isNever() && !impl_->nonBlocking) {
        return write(data, size);
    }
    TlsWrite outcome;
    SSL* ssl = impl_->ssl.get();
    int length = static_cast<int>(size > INT_MAX ? INT_MAX : size);
    auto call = [ssl, data, length] { return SSL_write(ssl, data, length); };
    outcome.result = impl_->nonBlocking ? callOnNonBlocking(ssl, deadline, outcome.timedOut, call)
                                        : callBefore(ssl, deadline, outcome.timedOut, call);
    outcome.errorClass = SSL_get_error(ssl, outcome.result);
    outcome.ok = !outcome.timedOut && outcome.errorClass == SSL_ERROR_NONE && outcome.result > 0;
    return outcome;
}

bool TlsSession::writeAll(std::string_view data, size_t chunk) {
    while (!data.empty()) {
        size_t piece = data.size() < chunk ? data.size() : chunk;
        TlsWrite outcome = write(data.data(), piece);
        if (!outcome.ok) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(outcome.result));
    }
    return true;
}

namespace {

// What the result of one SSL_read means; `savedErrno` is errno right after it.
TlsRead classifyRead(SSL* ssl, int result, int savedErrno) {
    TlsRead outcome;
    outcome.result = result;
    outcome.errorClass = SSL_get_error(ssl, result);
    switch (outcome.errorClass) {
    case SSL_ERROR_NONE:
        outcome.status = TlsReadStatus::Data;
        outcome.bytes = static_cast<size_t>(result);
        break;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // A blocking socket only asks again when its receive time limit ran out.
        outcome.status = (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)
                             ? TlsReadStatus::TimedOut
                             : TlsReadStatus::Retry;
        break;
    case SSL_ERROR_ZERO_RETURN:
        outcome.status = TlsReadStatus::CleanClose;
        break;
    case SSL_ERROR_SYSCALL:
        outcome.status = (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)
                             ? TlsReadStatus::TimedOut
                             : TlsReadStatus::AbruptClose;
        break;
    case SSL_ERROR_SSL:
        // The library reports a connection that ends without the close alert
        // as a protocol error of its own.
        if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            outcome.status = TlsReadStatus::AbruptClose;
        } else {
            outcome.status = TlsReadStatus::Failed;
        }
        break;
    default:
        outcome.status = TlsReadStatus::Failed;
        break;
    }
    return outcome;
}

}  // namespace

TlsRead TlsSession::read(void* buffer, size_t size) {
    if (impl_->nonBlocking) {
        return read(buffer, size, Deadline::never());
    }
    int length = static_cast<int>(size > INT_MAX ? INT_MAX : size);
    errno = 0;
    int result = SSL_read(impl_->ssl.get(), buffer, length);
    return classifyRead(impl_->ssl.get(), result, errno);
}

TlsRead TlsSession::read(void* buffer, size_t size, const Deadline& deadline) {
    if (deadline.isNever() && !impl_->nonBlocking) {
        return read(buffer, size);
    }
    SSL* ssl = impl_->ssl.get();
    int length = static_cast<int>(size > INT_MAX ? INT_MAX : size);
    int savedErrno = 0;
    bool timedOut = false;
    auto call = [ssl, buffer, length, &savedErrno] {
        errno = 0;
        int got = SSL_read(ssl, buffer, length);
        savedErrno = errno;
        return got;
    };
    int result = impl_->nonBlocking ? callOnNonBlocking(ssl, deadline, timedOut, call)
                                    : callBefore(ssl, deadline, timedOut, call);
    if (timedOut) {
        TlsRead outcome;
        outcome.status = TlsReadStatus::TimedOut;
        outcome.result = result;
        outcome.errorClass = SSL_get_error(ssl, result);
        return outcome;
    }
    // The socket was non-blocking: a "try again" here is no time-out.
    if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK) {
        savedErrno = 0;
    }
    return classifyRead(ssl, result, savedErrno);
}

int TlsSession::pending() const { return SSL_pending(impl_->ssl.get()); }

int TlsSession::shutdown() { return SSL_shutdown(impl_->ssl.get()); }

std::string TlsSession::peerSubject() const {
    X509* cert = SSL_get0_peer_certificate(impl_->ssl.get());
    if (cert == nullptr) {
        return {};
    }
    UniqueBio out(BIO_new(BIO_s_mem()));
    if (!out ||
        X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
        return {};
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string TlsSession::protocol() const { return SSL_get_version(impl_->ssl.get()); }

std::string takeTlsErrorText() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

void clearTlsErrors() { ERR_clear_error(); }

}  // namespace keldra::net
