// Writing to a connection the peer has closed must fail with an error
// instead of ending the process with SIGPIPE.
#pragma once

#include <signal.h>

namespace keldra::net {

// Ignores SIGPIPE while it lives and puts the previous disposition back.
class SigpipeIgnored {
public:
    SigpipeIgnored();
    ~SigpipeIgnored();
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    struct sigaction previous_ {};
    bool saved_ = false;
};

}  // namespace keldra::net
