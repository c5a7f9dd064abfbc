#include "net/sigpipe.h"

namespace keldra::net {

SigpipeIgnored::SigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = ::sigaction(SIGPIPE, &ignore, &previous_) == 0;
}

SigpipeIgnored::~SigpipeIgnored() {
    if (saved_) {
        ::sigaction(SIGPIPE, &previous_, nullptr);
    }
}

}  // namespace keldra::net
