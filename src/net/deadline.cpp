#include "net/deadline.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <climits>

namespace keldra::net {

int Deadline::pollMilliseconds() const {
    if (never_) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    // Rounded up, so a wait never ends just before the deadline and spins.
    return left >= INT_MAX ? INT_MAX : static_cast<int>(left) + 1;
}

Deadline Deadline::earlier(const Deadline& other) const {
    if (never_) {
        return other;
    }
    if (other.never_) {
        return *this;
    }
    return at_ <= other.at_ ? *this : other;
}

bool waitForSocket(int fd, short events, const Deadline& deadline) {
    for (;;) {
        if (deadline.passed()) {
            return false;
        }
        struct pollfd wait {
            fd, events, 0
        };
        int ready = ::poll(&wait, 1, deadline.pollMilliseconds());
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            // Let the call that follows report the socket's own error.
            return true;
        }
        // A time-out or a signal (the transfer meter's timer): look again.
    }
}

NonBlockingScope::NonBlockingScope(int fd) : fd_(fd), savedFlags_(::fcntl(fd, F_GETFL)) {
    if (savedFlags_ >= 0 && (savedFlags_ & O_NONBLOCK) == 0) {
        ::fcntl(fd_, F_SETFL, savedFlags_ | O_NONBLOCK);
    }
}

NonBlockingScope::~NonBlockingScope() {
    if (savedFlags_ >= 0 && (savedFlags_ & O_NONBLOCK) == 0) {
        ::fcntl(fd_, F_SETFL, savedFlags_);
    }
}

}  // namespace keldra::net
