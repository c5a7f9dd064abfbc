#include "net/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>

#include <cerrno>

#include "net/trace.h"

namespace keldra::net {
namespace {

// Longest dotted address kept (the result buffer less its terminator).
constexpr size_t kMaxAddressChars = 31;

// A resolver channel that is destroyed when it goes out of scope.
class AresChannel {
public:
    AresChannel() = default;
    AresChannel(const AresChannel&) = delete;
    AresChannel& operator=(const AresChannel&) = delete;
    ~AresChannel() {
        if (initialized_) {
            ares_destroy(channel_);
        }
    }
    bool init() {
        // Process-wide set-up of the library; harmless to repeat.
        if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
            return false;
        }
        initialized_ = ares_init(&channel_) == ARES_SUCCESS;
        return initialized_;
    }
    ares_channel get() const { return channel_; }

private:
    ares_channel channel_{};
    bool initialized_ = false;
};

void onHostResolved(void* arg, int status, int /*timeouts*/, struct hostent* host) {
    auto* result = static_cast<std::string*>(arg);
    if (status != ARES_SUCCESS || host == nullptr || host->h_addr_list == nullptr ||
        host->h_addr_list[0] == nullptr || host->h_addrtype != AF_INET) {
        trace("ares_resolve() Failed to Resolve Host.");
        return;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, host->h_addr_list[0], text, sizeof text) == nullptr) {
        trace("ares_resolve() Failed to Resolve Host.");
        return;
    }
    *result = std::string(text).substr(0, kMaxAddressChars);
    trace("ares_resolve() Successfully resolved Host to %s", result->c_str());
}

// Drives the channel until no lookup is pending, or until `deadline`
// passes: then the lookups still pending are cancelled, which completes
// them as failed.
void waitForLookups(ares_channel channel, const Deadline& deadline) {
    for (;;) {
        fd_set readers;
        fd_set writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        int count = ares_fds(channel, &readers, &writers);
        if (count == 0) {
            return;
        }
        if (deadline.passed()) {
            trace("ares_resolve() Lookup timed out.");
            ares_cancel(channel);
            return;
        }
        struct timeval limit {};
        struct timeval* maximum = nullptr;
        if (!deadline.isNever()) {
            int left = deadline.pollMilliseconds();
            limit.tv_sec = left / 1000;
            limit.tv_usec = (left % 1000) * 1000;
            maximum = &limit;
        }
        struct timeval wait {};
        struct timeval* timeout = ares_timeout(channel, maximum, &wait);
        if (select(count, &readers, &writers, nullptr, timeout) < 0 && errno != EINTR) {
            // Let the channel time its queries out rather than spin.
            FD_ZERO(&readers);
            FD_ZERO(&writers);
        }
        ares_process(channel, &readers, &writers);
    }
}

}  // namespace

std::optional<std::string> ares_resolve(const std::string& host, const Deadline& deadline) {
    trace("ares_resolve() Resolving Host: %s ...", host.c_str());
    AresChannel channel;
    if (!channel.init()) {
        trace("ares_resolve() Failed to Initialize Channel!");
        return std::nullopt;
    }
    std::string address;
    ares_gethostbyname(channel.get(), host.c_str(), AF_INET, onHostResolved, &address);
    waitForLookups(channel.get(), deadline);
    return address;
}

}  // namespace keldra::net
