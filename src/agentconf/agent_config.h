// The agent's line-oriented settings file "conf/agent_config" under the base
// directory: read once per run, changed in memory, written back whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra {

// The file's entries as they stand now, each with its own line end: views
// valid until the next change or resetAgentConfig().
std::vector<std::string_view> configLines();
void resetAgentConfig();

int loadAgentConfig(const std::string& path);  // 1 = lines loaded, 0 = cannot open
int saveAgentConfig(const std::string& path);  // 1 = written, 0 = failure

// 0 = success, 1 = failure; each prints its own reason.
int setAgentPort(const char* port);
int setAgentDebug(bool on);
int setAgentBindAddr(const char* address);

// The BindTo value, or none.
std::optional<std::string> readAgentBindAddr();

}  // namespace keldra
