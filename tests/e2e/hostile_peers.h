// Support for the tests against hostile peers: a proxy that hands a real
// server's bytes on one at a time, a rule set that makes addresses and
// ports swallow packets, and running several slow cases of the tool at
// once, so that waiting out a time bound costs the suite one bound, not one
// per case.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace e2e {

// Listens on 127.0.0.1:`port` and connects every client to
// 127.0.0.1:`upstreamPort`. What the client sends goes on at once; what the
// server answers reaches the client one byte every `delayMs`. Runs in a
// child process for as long as this object lives.
class TrickleProxy {
public:
    TrickleProxy(int port, int upstreamPort, int delayMs);
    ~TrickleProxy();
    TrickleProxy(const TrickleProxy&) = delete;
    TrickleProxy& operator=(const TrickleProxy&) = delete;

    bool listening() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Loads nftables `rules` (lines of an input chain, such as "tcp dport 9 drop")
// into the sandbox's network namespace. Records a failure when nft refuses.
void dropPackets(Sandbox& sb, const std::vector<std::string>& rules);

// One run of the tool among several started together.
struct TimedRun {
    Result result;
    double seconds = 0;  // from its start to its end
};

// Starts the tool once per entry of `runs` (its arguments), all at the same
// time with empty standard input, and waits for every one. A run still going
// after `limitSeconds` is killed and recorded as a failure.
std::vector<TimedRun> runTogether(const std::vector<std::vector<std::string>>& runs,
                                  int limitSeconds);

}  // namespace e2e
