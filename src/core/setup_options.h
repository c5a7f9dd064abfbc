// The process-wide record of every option value and mode flag.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldra {

inline constexpr int kModuleTypeBackupdriver = 3;
inline constexpr int kModuleTypeLumo = 4;
// Fixed text fields hold at most this many characters (their buffer less the terminator).
inline constexpr size_t kPathFieldChars = 20479;
inline constexpr size_t kArchFieldChars = 127;
// Default host name of the kernel module build service.
inline constexpr const char* kDefaultBuildHost = "keldra-build";

struct SetupOptions {
    bool agentOnlyDefault = false;
    bool getModule = false;
    int moduleType = kModuleTypeLumo;
    std::string arch;
    std::string destDir;
    std::string tarballName;
    bool experimental = false;
    bool debug = false;
    bool silent = false;
    bool noScripts = false;
    bool binaryOnly = false;
    bool noBinary = false;
    bool headerOnly = false;
    bool testConnection = false;
    bool beta = false;
    std::optional<std::string> customVersion;
    std::optional<std::string> kernelDir;
    std::string buildHost = kDefaultBuildHost;
    std::optional<std::string> user;
    std::optional<std::string> pass;
    std::optional<std::string> httpPort;
    std::optional<std::string> httpsPort;
    bool getHttpPort = false;
    bool getHttpsPort = false;
    bool force = false;
    bool writeDefaults = false;
    std::optional<std::string> maxMem;
    std::optional<std::string> workingDirOverride;
    std::optional<std::string> agentPort;
    std::optional<std::string> agentBindAddr;
    bool getAgentBindAddr = false;
    bool agentDebugSet = false;
    bool agentDebugValue = false;
    std::optional<std::string> getKeyUrl;
    std::optional<std::string> removeKeyName;
    bool listKeys = false;
    bool stdinKey = false;
    std::optional<std::string> keyFilename;
};

// The one record of the process.
SetupOptions& options();

// Puts every field back to its start-up default (for tests).
void resetOptions();

// Copies `value` into a fixed text field, cut to `limit` characters.
std::string fixedField(std::string_view value, size_t limit);

}  // namespace keldra
