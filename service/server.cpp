#include "service/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "net/connect.h"
#include "net/deadline.h"

namespace keldra::service {
namespace {

using Clock = std::chrono::steady_clock;

// After the reply, the client's last bytes (its close alert, stray line
// ends) are read and dropped for at most this long before the socket is
// closed: closing a socket with unread bytes would reset the connection
// and could destroy the reply in flight.
constexpr int kLingerMilliseconds = 2000;
constexpr size_t kLingerBytes = 1 << 20;

int64_t millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string peerName(const struct sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Why a handshake failed, in words for the log.
std::string handshakeFailure(const net::TlsHandshake& handshake) {
    std::string library = net::takeTlsErrorText();
    if (!handshake.verifyError.empty()) {
        return "client certificate refused: " + handshake.verifyError;
    }
    if (library.find("peer did not return a certificate") != std::string::npos) {
        return "no client certificate";
    }
    if (library.find("unexpected eof") != std::string::npos || handshake.errorClass == 5) {
        return "connection closed during the handshake";
    }
    if (!library.empty()) {
        return library;
    }
    // SSL_ERROR_WANT_READ / WANT_WRITE (2, 3) on a blocking socket: time-out.
    if (handshake.errorClass == 2 || handshake.errorClass == 3) {
        return "handshake timed out";
    }
    return "handshake failed (error class " + std::to_string(handshake.errorClass) + ")";
}

// Reads the rest of what the client sends and drops it, until it closes
// or the linger time or byte bound runs out.
void lingerAndDrain(int fd) {
    ::shutdown(fd, SHUT_WR);
    const net::Deadline deadline =
        net::Deadline::after(std::chrono::milliseconds(kLingerMilliseconds));
    size_t drained = 0;
    char buffer[16384];
    while (drained < kLingerBytes) {
        if (!net::waitForSocket(fd, POLLIN, deadline)) {
            return;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        drained += static_cast<size_t>(got);
    }
}

// A silent connection is held at most this long, so a client that never
// leaves cannot keep a thread for ever.
constexpr int kHoldSilentMilliseconds = 300000;

// Waits until the client on `fd` sends something or leaves (or the service
// stops and shuts the socket down), within the hold bound.
void holdUntilClientLeaves(int fd) {
    net::waitForSocket(fd, POLLIN,
                       net::Deadline::after(std::chrono::milliseconds(kHoldSilentMilliseconds)));
}

// The paced part of a fault reply: the first `reply.trickleBytes` bytes of
// its head and body, one at a time. Returns false when a write failed.
bool trickleReply(net::TlsSession& session, int fd, Reply& reply, uint64_t& sent) {
    std::string start = (reply.head + reply.body).substr(0, reply.trickleBytes);
    for (char byte : start) {
        if (sent > 0 && reply.trickleMilliseconds > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.trickleMilliseconds));
        }
        if (!session.writeAll(std::string_view(&byte, 1))) {
            return false;
        }
        ++sent;
    }
    if (reply.holdSilent) {
        holdUntilClientLeaves(fd);
        return true;
    }
    // The rest goes at once.
    if (start.size() >= reply.head.size()) {
        reply.body.erase(0, start.size() - reply.head.size());
        reply.head.clear();
    } else {
        reply.head.erase(0, start.size());
    }
    return true;
}

// Sends every part of `reply`; returns false when a write failed.
// `sent` counts the bytes that went out.
bool sendReply(net::TlsSession& session, int fd, Reply& reply, uint64_t& sent) {
    sent = 0;
    if ((reply.trickleBytes > 0 || reply.holdSilent) && !trickleReply(session, fd, reply, sent)) {
        return false;
    }
    if (reply.holdSilent) {
        return true;
    }
    for (const std::string* part : {&reply.head, &reply.body}) {
        if (!session.writeAll(*part)) {
            return false;
        }
        sent += part->size();
    }
    if (reply.file && reply.fileBytes > 0) {
        std::string buffer(65536, '\0');
        uint64_t left = reply.fileBytes;
        while (left > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
            ssize_t got = ::read(reply.file.get(), buffer.data(), want);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                reply.note += " (module file ended early)";
                return false;
            }
            if (!session.writeAll(std::string_view(buffer.data(), static_cast<size_t>(got)))) {
                return false;
            }
            sent += static_cast<uint64_t>(got);
            left -= static_cast<uint64_t>(got);
        }
    }
    if (reply.repeatBytes > 0 && !reply.repeat.empty()) {
        std::string block;
        while (block.size() < 65536) {
            block += reply.repeat;
        }
        // Whole repetitions per block, so the pattern runs on unbroken.
        block.resize(block.size() - block.size() % reply.repeat.size());
        uint64_t left = reply.repeatBytes;
        while (left > 0) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(block.size(), left));
            if (!session.writeAll(std::string_view(block.data(), piece))) {
                return false;
            }
            sent += piece;
            left -= piece;
        }
    }
    return true;
}

// What reading the request head gave.
struct HeadRead {
    bool arrived = false;  // a head, complete or refused, is in `parse`
    HeadParse parse;
    std::string received;  // every byte read so far
    std::string failure;   // why nothing usable arrived
};

HeadRead readHead(net::TlsSession& session, int idleSeconds) {
    HeadRead result;
    // However slowly the bytes trickle in, the whole head must arrive
    // within twice the idle time.
    auto deadline = Clock::now() + std::chrono::seconds(2 * idleSeconds);
    char buffer[4096];
    while (Clock::now() < deadline) {
        net::TlsRead read = session.read(buffer, sizeof buffer);
        switch (read.status) {
        case net::TlsReadStatus::Data:
            result.received.append(buffer, read.bytes);
            result.parse = parseRequestHead(result.received);
            if (result.parse.status != HeadStatus::Incomplete) {
                result.arrived = true;
                return result;
            }
            continue;
        case net::TlsReadStatus::Retry:
            continue;
        case net::TlsReadStatus::CleanClose:
        case net::TlsReadStatus::AbruptClose:
            result.failure = result.received.empty() ? "closed without a request"
                                                     : "closed in the middle of the request head";
            return result;
        case net::TlsReadStatus::TimedOut:
            result.failure = "timed out waiting for the request";
            return result;
        case net::TlsReadStatus::Failed:
            result.failure = "read failed: " + net::takeTlsErrorText();
            return result;
        }
    }
    result.failure = "request head took too long";
    return result;
}

}  // namespace

struct Server::Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    std::mutex fdMutex;
    int fd = -1;  // the connection's socket while it is open
};

Server::Server(ServerSettings settings, const net::TlsContext& tls, ServiceContext& context,
               ServiceLog& log)
    : settings_(std::move(settings)), tls_(tls), context_(context), log_(log) {}

Server::~Server() { stopAll(); }

bool Server::listen(std::string& error) {
    int failure = 0;
    listener_ = net::listen_tcp(settings_.listenAddress, settings_.port, 512, failure, &boundPort_);
    if (!listener_) {
        error = "cannot listen on " + settings_.listenAddress + ":" +
                std::to_string(settings_.port) + ": " + std::strerror(failure);
        return false;
    }
    finished_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!finished_) {
        error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void Server::run(int stopFd) {
    auto lastExpiry = Clock::now();
    for (;;) {
        bool atCap = workers_.size() >= static_cast<size_t>(settings_.maxClients);
        struct pollfd waits[3] = {
            {stopFd, POLLIN, 0},
            {finished_.get(), POLLIN, 0},
            // At the cap, new connections wait in the listen queue.
            {atCap ? -1 : listener_.get(), POLLIN, 0},
        };
        int ready = ::poll(waits, 3, 1000);
        if (ready < 0 && errno != EINTR) {
            log_.line(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (ready > 0 && (waits[0].revents & (POLLIN | POLLHUP)) != 0) {
            break;
        }
        if (ready > 0 && (waits[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t ignored = ::read(finished_.get(), &count, sizeof count);
        }
        reapFinished();
        if (ready > 0 && (waits[2].revents & POLLIN) != 0) {
            accept();
        }
        if (Clock::now() - lastExpiry >= std::chrono::seconds(1)) {
            lastExpiry = Clock::now();
            if (size_t expired = context_.jobs.expire(lastExpiry); expired > 0) {
                log_.line("removed " + std::to_string(expired) + " expired build job(s)");
            }
        }
    }
    listener_.reset();
    log_.line("stopping: no new connections; " + std::to_string(workers_.size()) +
              " connection(s) in flight");
    stopAll();
    log_.line("stopped");
}

void Server::accept() {
    struct sockaddr_in address {};
    socklen_t length = sizeof address;
    UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<struct sockaddr*>(&address), &length,
                          SOCK_CLOEXEC));
    if (!fd) {
        // The client may have gone again (ECONNABORTED), or descriptors ran
        // out for a moment: either way the loop goes on.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            log_.line(std::string("accept failed: ") + std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
    }
    net::sendWithoutDelay(fd.get());
    auto worker = std::make_unique<Worker>();
    Worker& ref = *worker;
    ref.fd = fd.get();
    std::string peer = peerName(address);
    workers_.push_back(std::move(worker));
    // Signals are for the accept loop: a connection's thread that caught one
    // would see its socket calls fail with EINTR in the middle of a reply.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        ref.thread = std::thread([this, &ref, fd = std::move(fd), peer]() mutable {
            serve(ref, std::move(fd), peer);
            ref.done = true;
            uint64_t one = 1;
            [[maybe_unused]] ssize_t ignored = ::write(finished_.get(), &one, sizeof one);
        });
    } catch (const std::system_error& error) {
        // No thread for this connection (the system's limit): it is closed
        // unanswered, and the service goes on with the others.
        workers_.pop_back();
        log_.line(peer + " dropped: cannot start a thread: " + error.what());
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Server::reapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::stopAll() {
    auto deadline = Clock::now() + std::chrono::seconds(settings_.drainSeconds);
    while (!workers_.empty() && Clock::now() < deadline) {
        reapFinished();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!workers_.empty()) {
        log_.line("cutting off " + std::to_string(workers_.size()) + " connection(s)");
    }
    // Whatever still runs is blocked on its client: end its socket's
    // traffic so the thread returns.
    for (auto& worker : workers_) {
        std::lock_guard lock(worker->fdMutex);
        if (worker->fd >= 0) {
            ::shutdown(worker->fd, SHUT_RDWR);
        }
    }
    for (auto& worker : workers_) {
        worker->thread.join();
    }
    workers_.clear();
}

void Server::serve(Worker& worker, UniqueFd fd, const std::string& peer) {
    auto start = Clock::now();
    RequestRecord record;
    record.peer = peer;
    net::setReceiveTimeout(fd.get(), settings_.idleSeconds);
    net::setSendTimeout(fd.get(), settings_.idleSeconds);

    // The session must be gone before the socket closes.
    auto finish = [&](net::TlsSession session, bool linger) {
        session = net::TlsSession();
        if (linger) {
            lingerAndDrain(fd.get());
        }
        std::lock_guard lock(worker.fdMutex);
        worker.fd = -1;
        fd.reset();
    };

    net::clearTlsErrors();
    net::TlsHandshake handshake;
    net::TlsSession session = net::TlsSession::accept(tls_, fd.get(), handshake);
    if (!session) {
        log_.line(peer + " handshake refused: " + handshakeFailure(handshake));
        // The client has usually sent more by now (its request follows its
        // side of the handshake): drain it, or the reset that closing
        // with unread bytes causes may overtake the alert that tells the
        // client why it was refused.
        finish(std::move(session), true);
        return;
    }
    record.subject = session.peerSubject();

    HeadRead head = readHead(session, settings_.idleSeconds);
    if (!head.arrived) {
        record.note = head.failure;
        record.milliseconds = millisecondsSince(start);
        finish(std::move(session), false);
        log_.request(record);
        return;
    }

    Reply reply;
    if (head.parse.status == HeadStatus::Complete) {
        record.requestLine = head.parse.head.method + " " + head.parse.head.target;
        BodyReader body(std::string_view(head.received).substr(head.parse.headBytes),
                        [&session](char* buffer, size_t size) -> long {
                            for (;;) {
                                net::TlsRead read = session.read(buffer, size);
                                switch (read.status) {
                                case net::TlsReadStatus::Data:
                                    return static_cast<long>(read.bytes);
                                case net::TlsReadStatus::Retry:
                                    continue;
                                case net::TlsReadStatus::CleanClose:
                                case net::TlsReadStatus::AbruptClose:
                                    return 0;
                                default:
                                    return -1;
                                }
                            }
                        });
        reply = answer(head.parse.head, body, context_);
    } else {
        std::string problem =
            head.parse.status == HeadStatus::TooLarge
                ? "request head larger than " + std::to_string(kMaxRequestHead) + " bytes"
                : head.parse.problem;
        reply = answerMalformed(problem, context_);
    }

    record.note = reply.note;
    bool sentWhole = false;
    if (reply.send) {
        record.status = reply.status;
        sentWhole = sendReply(session, fd.get(), reply, record.bytesSent);
        if (!sentWhole) {
            record.note += record.note.empty() ? "" : "; ";
            record.note += "reply cut short: the client stopped taking it";
        } else if (reply.closeAlert) {
            session.shutdown();
        }
    }
    finish(std::move(session), reply.send && sentWhole);
    record.milliseconds = millisecondsSince(start);
    log_.request(record);
}

}  // namespace keldra::service
