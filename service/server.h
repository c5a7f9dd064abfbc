// The service's network side: a listening socket, an accept loop, and one
// thread per connection up to a cap. Every connection carries one request:
// TLS handshake (a client certificate from the configured CAs required),
// request head and body, one reply, then a TLS close alert and the close.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/tls.h"
#include "service/routes.h"
#include "service/service_log.h"
#include "util/handles.h"

namespace keldra::service {

struct ServerSettings {
    std::string listenAddress = "127.0.0.1";
    int port = 443;
    int maxClients = 256;
    // A client may stay silent (or refuse our bytes) this long per read or
    // write, the handshake included.
    int idleSeconds = 30;
    // At shutdown, connections in flight get this long to finish.
    int drainSeconds = 5;
};

class Server {
public:
    Server(ServerSettings settings, const net::TlsContext& tls, ServiceContext& context,
           ServiceLog& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket. On failure `error` holds the message
    // ("cannot listen on 127.0.0.1:443: Address already in use").
    bool listen(std::string& error);
    // The port actually bound (after listen).
    int port() const { return boundPort_; }

    // Serves until a byte arrives on `stopFd` (a signal handler writes it),
    // then stops accepting, gives connections in flight the drain time to
    // finish, cuts the rest off and returns once every thread has ended.
    void run(int stopFd);

private:
    struct Worker;

    void accept();
    void reapFinished();
    void stopAll();
    void serve(Worker& worker, UniqueFd fd, const std::string& peer);

    ServerSettings settings_;
    const net::TlsContext& tls_;
    ServiceContext& context_;
    ServiceLog& log_;
    UniqueFd listener_;
    int boundPort_ = 0;
    UniqueFd finished_;  // eventfd: a worker ended
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace keldra::service
