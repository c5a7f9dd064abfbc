#include "agentconf/agent_config.h"

#include "cli/base/console.h"

// Placeholder until the agent settings land: every operation reports that it
// is not available and fails.
namespace keldra {

std::vector<std::string>& configLines() {
    static std::vector<std::string> lines;
    return lines;
}
void resetAgentConfig() { configLines().clear(); }
int loadAgentConfig(const std::string&) { return 0; }
int saveAgentConfig(const std::string&) { return 0; }
static int unavailable() {
    consolePrint("Agent settings are not available in this version of keldra-setup\n");
    return 1;
}
int setAgentPort(const char*) { return unavailable(); }
int setAgentDebug(bool) { return unavailable(); }
int setAgentBindAddr(const char*) { return unavailable(); }
std::optional<std::string> readAgentBindAddr() {
    unavailable();
    return std::nullopt;
}

}  // namespace keldra
