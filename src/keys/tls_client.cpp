// The TLS client of key retrieval. The server's certificate is not checked:
// its public key is what is being fetched (trust on first use; the caller
// shows the key's fingerprint for the administrator to compare).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <cerrno>
#include <memory>

#include "core/console.h"
#include "keys/key_clients.h"
#include "keys/tcp_connect.h"
#include "util/handles.h"

namespace keldra {
namespace {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

// Ignores SIGPIPE while it lives, so that writing to a connection the
// server has closed fails instead of ending the process.
class SigpipeIgnored {
public:
    SigpipeIgnored() {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        saved_ = ::sigaction(SIGPIPE, &ignore, &previous_) == 0;
    }
    ~SigpipeIgnored() {
        if (saved_) {
            ::sigaction(SIGPIPE, &previous_, nullptr);
        }
    }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    struct sigaction previous_{};
    bool saved_ = false;
};

}  // namespace

std::optional<std::string> fetchHttpsReply(const KeyUrl& url) {
    debugPrint("Connecting to remote");
    UniqueFd sock(connect_host(url.host, url.port));
    if (!sock) {
        return std::nullopt;
    }
    debugPrint("Connected");
    setReceiveTimeout(sock.get(), kReplyTimeoutSeconds);

    // Library defaults: no peer verification, no server name, no cipher list.
    UniqueSslCtx ctx(SSL_CTX_new(TLS_client_method()));
    UniqueSsl ssl(ctx ? SSL_new(ctx.get()) : nullptr);
    BIO* bio = ssl ? BIO_new_socket(sock.get(), BIO_NOCLOSE) : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        debugPrint("SSL connect error");
        consolePrint("SSL connect error\n");
        return std::nullopt;
    }
    SSL_set_bio(ssl.get(), bio, bio);  // the connection owns the BIO now

    SigpipeIgnored sigpipe;
    if (SSL_connect(ssl.get()) <= 0) {
        ERR_clear_error();
        debugPrint("SSL connect error");
        consolePrint("SSL connect error\n");
        return std::nullopt;
    }

    std::string request = publicInfoRequest("locahost");
    debugPrint("request: %s", request.c_str());
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));

    std::string reply(kMaxReplyBytes, '\0');
    size_t total = 0;
    while (total < kMaxReplyBytes) {
        int got = SSL_read(ssl.get(), reply.data() + total, static_cast<int>(kMaxReplyBytes - total));
        int error = SSL_get_error(ssl.get(), got);
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
            break;  // closed by the server, or a system or protocol error
        }
        if (error == SSL_ERROR_WANT_READ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;  // the receive time limit passed without data
        }
        if (got > 0) {
            total += static_cast<size_t>(got);
        }
    }
    reply.resize(total);
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    return reply;
}

}  // namespace keldra
