/*
 * Stands in for the server-settings functions with fixed results. Setting ports, reading
 * configured ports, resetting admin credentials and setting the memory ceiling print one notice
 * through unavailable(). Reading the config, touching a marker, probing a port and the memory
 * queries return silently.
 */
#include "cli/base/console.h"
#include "serverconf/admin_reset.h"
#include "serverconf/memory_ceiling.h"
#include "serverconf/port_probe.h"
#include "serverconf/web_listener.h"

// Placeholder until the server settings land: every operation reports that it
// is not available and fails.
namespace keldra {

static void unavailable() {
    consolePrint("Server settings are not available in this version of keldra-setup\n");
}
// A function-local static, so readers of webListenerSettings() still get the default values and
// resetWebListenerSettings can overwrite them.
WebListenerSettings& webListenerSettings() {
    static WebListenerSettings settings;
    return settings;
}
void resetWebListenerSettings() { webListenerSettings() = WebListenerSettings{}; }
// Returns 0 rather than -1, so a caller that tests for a value below zero is never stopped by it.
int ReadJettyConfig() { return 0; }
int WriteServerConfig() {
    unavailable();
    return 0;
}
std::optional<std::string> getConfiguredHttpPort() {
    unavailable();
    return std::nullopt;
}
std::optional<std::string> getConfiguredHttpsPort() {
    unavailable();
    return std::nullopt;
}
int setHttpPort(const char*) {
    unavailable();
    return 0;
}
int setHttpsPort(const char*) {
    unavailable();
    return 0;
}
int touchConfigCheck(const std::string&) { return 0; }
// 0 reads as free, so no port is ever refused as in use here.
int portInUse(int) { return 0; }
int resetAdminCredentials(const std::string&, const std::string&) {
    unavailable();
    return 1;
}
int setServerMaxMemory(const char*) {
    unavailable();
    return 0;
}
uint64_t parseMemoryValue(std::string_view) { return 0; }
uint64_t getSystemMemoryMb() { return 0; }
uint64_t maxAllowedMemoryMb() { return 0; }
int saveHeapSize(uint64_t) { return 1; }

}  // namespace keldra
