// A point in time by which a network step (or a whole exchange made of
// several steps) must be done, and waiting on a socket until then.
#pragma once

#include <chrono>

namespace keldra::net {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // No bound at all: waits last as long as the system lets them.
    static Deadline never() { return Deadline(); }
    static Deadline after(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }
    static Deadline afterSeconds(int seconds) { return after(std::chrono::seconds(seconds)); }

    bool isNever() const { return never_; }
    bool passed() const { return !never_ && Clock::now() >= at_; }
    // Milliseconds left for poll(2): -1 (no limit) for never, 0 once passed.
    int pollMilliseconds() const;
    // The sooner of the two.
    Deadline earlier(const Deadline& other) const;

private:
    Deadline() = default;
    explicit Deadline(Clock::time_point at) : at_(at), never_(false) {}

    Clock::time_point at_{};
    bool never_ = true;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes. True when it is ready, or has an error or hang-up to report (the
// next call on it says which); false when the time ran out.
bool waitForSocket(int fd, short events, const Deadline& deadline);

// Puts a socket into non-blocking mode for as long as this object lives,
// then restores its mode.
class NonBlockingScope {
public:
    explicit NonBlockingScope(int fd);
    ~NonBlockingScope();
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    int fd_;
    int savedFlags_;
};

}  // namespace keldra::net
