/*
 * Finds out which components are installed by checking whether fixed paths exist, and works out
 * the product base directory. The base directory is the override held in the option record when
 * one is set, otherwise the fixed base path. Key files and other settings are placed under it by
 * pathUnderWorkingDir.
 */
#include "core/components.h"

#include "core/setup_options.h"

namespace keldra {

bool fileExists(const std::string& path, struct stat* status) {
    struct stat local {};
    // stat needs a buffer to write into, so a local one is used when the caller passes none.
    return ::stat(path.c_str(), status ? status : &local) == 0;
}

std::optional<std::string> getWorkingDir() {
    // A set override is returned even when it is empty text.
    if (options().workingDirOverride) {
        return *options().workingDirOverride;
    }
    return std::string(kBaseDir);
}

std::optional<std::string> pathUnderWorkingDir(const std::string& relative) {
    auto base = getWorkingDir();
    if (!base) {
        return std::nullopt;
    }
    return *base + "/" + relative;
}

bool isBuagentInstalled() {
    // All three paths are tested before deciding.
    bool config = fileExists(kBuagentConfigPath);
    bool agent = fileExists(kAgentProgramPath);
    bool server = fileExists(kServerProgramPath);
    return config && !agent && !server;
}

bool isServerInstalled() { return fileExists(kServerProgramPath); }

bool isAgentInstalled() { return fileExists(kAgentProgramPath); }

bool isConsoleInstalled() { return fileExists(kConsolePath); }

// Lumo counts as installed only while the product base directory is missing.
bool isLumoInstalled() { return fileExists(kLumoPath) && !fileExists(kBaseDir); }

}  // namespace keldra
