#include "agentconf/agent_config.h"

#include <cerrno>
#include <cstring>

#include "agentconf/config_lines.h"
#include "core/components.h"
#include "core/console.h"
#include "util/atomic_file.h"
#include "util/handles.h"
#include "util/numbers.h"
#include "util/text_file.h"

namespace keldra {
namespace {

constexpr const char* kAgentConfigName = "conf/agent_config";
constexpr const char* kNoWorkingDir = "ERROR: Could not determine Orvix Server Working directory\n";
// Mode of the file should it have vanished between reading and saving.
constexpr mode_t kNewConfigMode = 0666;

// The configuration file's path, or none after printing why not.
std::optional<std::string> configPath() {
    auto path = pathUnderWorkingDir(kAgentConfigName);
    if (!path) {
        consolePrint("%s", kNoWorkingDir);
    }
    return path;
}

// Appends an entry on a line of its own, even when the file's last line
// had no line end.
void appendEntry(std::string entry) {
    std::vector<std::string>& lines = configLines();
    if (!lines.empty() && !lines.back().ends_with('\n')) {
        lines.back() += '\n';
    }
    lines.push_back(std::move(entry));
}

// Loads the file when needed, then saves it after `change` updated the
// entries. 0 = saved, 1 = failure (reason printed).
template <typename Change>
int changeAndSave(Change change) {
    auto path = configPath();
    if (!path) {
        return 1;
    }
    if (loadAgentConfig(*path) == 0) {
        consolePrint("Could not read agent configuration file\n");
        return 1;
    }
    change();
    if (saveAgentConfig(*path) == 0) {
        consolePrint("Could not save config file\n");
        return 1;
    }
    return 0;
}

}  // namespace

std::vector<std::string>& configLines() {
    static std::vector<std::string> lines;
    return lines;
}

void resetAgentConfig() { configLines().clear(); }

int loadAgentConfig(const std::string& path) {
    std::vector<std::string>& lines = configLines();
    if (!lines.empty()) {
        debugPrint("File was already read: %d", static_cast<int>(lines.size()));
        return 1;
    }
    debugPrint("Loading config file %s", path.c_str());
    TextFileFailure why;
    auto text = readTextFile(path, &why);
    if (!text) {
        if (why.opened) {
            // Not a regular file, too large or failing part-way: never read
            // as settings, and never replaced by a rewrite.
            consolePrint("Could not read configuration file %s\n", why.text.c_str());
        }
        consolePrint("Could not open configuration file\n");
        return 0;
    }
    debugPrint("Config file loaded");
    lines = splitConfigEntries(*text);
    for (const std::string& entry : lines) {
        debugPrint("%s", entry.c_str());
    }
    debugPrint("Returning from reading logfile");
    return 1;
}

int saveAgentConfig(const std::string& path) {
    debugPrint("checking existence of '%s'", path.c_str());
    if (fileExists(path)) {
        // The backup is a second name of the current file (or a copy): the
        // live file stays in place until the new content has fully replaced
        // it.
        std::string backup = path + ".bak";
        debugPrint("Exists. Rename '%s' to '%s'", path.c_str(), backup.c_str());
        AtomicWriteResult copied = keepBackup(path, backup);
        if (!copied.ok) {
            consolePrint("Failed to create backup file: %s\n", failureReason(copied));
            printWriteFailure(copied);
            return 0;
        }
        debugPrint("Rename successful");
    }
    debugPrint("Saving '%s'", path.c_str());
    std::string content;
    size_t size = 0;
    for (const std::string& entry : configLines()) {
        size += entry.size();
    }
    content.reserve(size);
    for (const std::string& entry : configLines()) {
        content += entry;
    }
    AtomicWriteResult saved = replaceFileAtomically(path, content, kNewConfigMode);
    if (!saved.ok) {
        debugPrint("%s", failureText(saved).c_str());
        consolePrint("Could not save output file\n");
        printWriteFailure(saved);
        return 0;
    }
    return 1;
}

int setAgentPort(const char* portText) {
    if (portText == nullptr) {
        consolePrint("agent port cannot be null");
        return 1;
    }
    if (!getWorkingDir()) {
        consolePrint("%s", kNoWorkingDir);
        return 1;
    }
    int port = leadingInt(portText);
    if (port < 1 || port > 65535) {
        consolePrint("Invalid port range");
        return 1;
    }
    return changeAndSave([port] {
        std::string entry = "LocalPort=" + std::to_string(port) + " \n";
        bool found = false;
        for (std::string& line : configLines()) {
            if (entryHasKey(line, "LocalPort=")) {
                debugPrint("found Port entry = %s\n", line.c_str());
                line = entry;
                found = true;
            }
        }
        if (!found) {
            debugPrint("Adding port value to end");
            appendEntry(entry);
        }
    });
}

int setAgentDebug(bool on) {
    return changeAndSave([on] {
        bool found = false;
        for (std::string& line : configLines()) {
            if (entryHasKey(line, "Debug=") || entryHasKey(line, "# Debug=") ||
                entryHasKey(line, "#Debug=")) {
                debugPrint("found Debug entry = %s\n", line.c_str());
                line = on ? "Debug=1\n\n" : "# Debug=1\n\n";
                found = true;
            }
        }
        if (!found) {
            debugPrint("Debug value to end");
            appendEntry(on ? "Debug=1\n\n" : "#Debug=1\n\n");
        }
    });
}

int setAgentBindAddr(const char* address) {
    if (address == nullptr) {
        consolePrint("agent bindto cannot be null");
        return 1;
    }
    if (hasLineBreak(address)) {
        consolePrint("agent bind address must not contain line breaks\n");
        return 1;
    }
    std::string entry = std::string("BindTo=") + address + "\n";
    // The file is read back in pieces of kAgentConfigPieceBytes: a longer
    // entry would come back cut, and its rest as a stray line.
    if (entry.size() > kAgentConfigPieceBytes) {
        consolePrint("agent bind address must be at most %zu characters\n",
                     kAgentConfigPieceBytes - std::strlen("BindTo=\n"));
        return 1;
    }
    return changeAndSave([&entry] {
        bool found = false;
        for (std::string& line : configLines()) {
            if (entryHasKey(line, "BindTo=")) {
                line = entry;
                found = true;
            }
        }
        if (!found) {
            debugPrint("Adding bindto value to end");
            appendEntry(entry);
        }
    });
}

std::optional<std::string> readAgentBindAddr() {
    auto path = configPath();
    if (!path) {
        return std::nullopt;
    }
    if (loadAgentConfig(*path) == 0) {
        consolePrint("Could not read agent configuration file");
        return std::nullopt;
    }
    debugPrint("Checking for BindTo entry");
    for (const std::string& line : configLines()) {
        if (entryHasKey(line, "BindTo=")) {
            std::string value = bindValueOf(line);
            debugPrint("BindTo = [%s]", value.c_str());
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace keldra
