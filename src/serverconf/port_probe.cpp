#include "serverconf/port_probe.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/components.h"
#include "core/console.h"
#include "serverconf/netstat_scan.h"
#include "util/exec.h"

namespace keldra {
namespace {

constexpr const char* kNetstatPath = "/bin/netstat";

// Runs "netstat -anp" (no shell) and returns its standard output, or none
// with the reason in the trace.
std::optional<std::string> netstatListing() {
    ExecResult run = runProgram({kNetstatPath, "-anp"});
    if (!run.started) {
        debugPrint("Couldnt open pipe for scan: %s", std::strerror(run.error));
        return std::nullopt;
    }
    return run.output;
}

}  // namespace

int portInUse(int port) {
    if (!fileExists(kNetstatPath)) {
        debugPrint("Couldnt find netstat binary");
        return 0;
    }
    auto listing = netstatListing();
    if (!listing) {
        return 0;
    }
    return scanNetstatOutput(*listing, port);
}

}  // namespace keldra
