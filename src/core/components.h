// Which of the product's components are installed, and where the product's
// settings files live.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace keldra {

inline constexpr const char* kBuagentConfigPath = "/etc/buagent/agent_config";
inline constexpr const char* kAgentProgramPath = "/usr/sbin/keldra/bin/orvix";
inline constexpr const char* kServerProgramPath = "/usr/sbin/keldra/bin/orvixserver";
inline constexpr const char* kConsolePath = "/usr/sbin/keldra-datacenter-console";
inline constexpr const char* kLumoPath = "/usr/sbin/lumo";
inline constexpr const char* kBaseDir = "/usr/sbin/keldra";

// True when `path` exists (symbolic links followed); its status is left in
// `status` when one is given. Any failure counts as missing.
bool fileExists(const std::string& path, struct stat* status = nullptr);

// The product base directory: the --dev-test-paths value when given,
// otherwise /usr/sbin/keldra.
std::optional<std::string> getWorkingDir();

// The base directory joined with a relative name ("%s/%s"), or none.
std::optional<std::string> pathUnderWorkingDir(const std::string& relative);

bool isBuagentInstalled();
bool isServerInstalled();
bool isAgentInstalled();
bool isConsoleInstalled();
bool isLumoInstalled();

}  // namespace keldra
