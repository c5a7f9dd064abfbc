// The TLS client of key retrieval. The server's certificate is not checked:
// its public key is what is being fetched (trust on first use; the caller
// shows the key's fingerprint for the administrator to compare).
#include "core/console.h"
#include "keys/key_clients.h"
#include "net/connect.h"
#include "net/sigpipe.h"
#include "net/tls.h"
#include "util/handles.h"

namespace keldra {

std::optional<std::string> fetchHttpsReply(const KeyUrl& url, const net::Deadline& deadline) {
    debugPrint("Connecting to remote");
    UniqueFd sock = connectKeyServer(url.host, url.port, deadline);
    if (!sock) {
        return std::nullopt;
    }
    debugPrint("Connected");

    // Library defaults: no peer verification, no server name, no identity.
    net::TlsClientOptions settings;
    net::TlsSetupError setupError = net::TlsSetupError::None;
    net::TlsContext context = net::TlsContext::client(settings, setupError);
    net::SigpipeIgnored sigpipe;
    net::TlsHandshake handshake;
    net::TlsSession session =
        context ? net::TlsSession::connect(context, sock.get(), settings, handshake, deadline)
                : net::TlsSession();
    if (!session) {
        net::clearTlsErrors();
        if (handshake.timedOut) {
            debugPrint("No complete handshake within %d seconds", kKeyFetchSeconds);
        }
        debugPrint("SSL connect error");
        consolePrint("SSL connect error\n");
        return std::nullopt;
    }

    std::string request = publicInfoRequest("locahost");
    debugPrint("request: %s", request.c_str());
    session.write(request.data(), request.size(), deadline);

    std::string reply(kMaxReplyBytes, '\0');
    size_t total = 0;
    while (total < kMaxReplyBytes) {
        net::Deadline wait = deadline.earlier(net::Deadline::afterSeconds(kReplyTimeoutSeconds));
        net::TlsRead got = session.read(reply.data() + total, kMaxReplyBytes - total, wait);
        if (got.status == net::TlsReadStatus::Retry) {
            continue;
        }
        if (got.status == net::TlsReadStatus::TimedOut && deadline.passed()) {
            // Whatever arrived is not the whole reply: none of it is used.
            debugPrint("No complete reply within %d seconds (%d bytes arrived)", kKeyFetchSeconds,
                       static_cast<int>(total));
            net::clearTlsErrors();
            printReplyReadFailure();
            return std::nullopt;
        }
        if (got.status != net::TlsReadStatus::Data) {
            break;  // closed by the server, quiet too long, or a system or protocol error
        }
        total += got.bytes;
    }
    reply.resize(total);
    // The close alert goes out without waiting: a server that does not
    // read it cannot hold the run.
    {
        net::NonBlockingScope nonBlocking(sock.get());
        session.shutdown();
    }
    net::clearTlsErrors();
    return reply;
}

}  // namespace keldra
