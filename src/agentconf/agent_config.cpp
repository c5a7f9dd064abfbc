#include "agentconf/agent_config.h"

#include <cerrno>
#include <cstring>
#include <map>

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

// The file as read once per run, held once: its text, the entries this run
// replaced (by where they begin in the text) and the entries it added after
// the file's own. The entries of the text are found again when needed
// rather than kept as a list, so a large file costs little beyond its text.
struct Replacement {
    size_t length = 0;  // of the entry as read
    std::string entry;
};
struct AgentConfigState {
    std::string text;
    std::map<size_t, Replacement> replaced;
    std::vector<std::string> appended;
};

AgentConfigState& state() {
    static AgentConfigState config;
    return config;
}

// Calls `visit(entry, at, length)` for each entry of the text as read, with
// the entry as it stands now, where it begins and its length as read; then
// `visit(entry, npos, index)` for each added entry.
template <typename Visit>
void forEachEntry(Visit visit) {
    AgentConfigState& config = state();
    for (std::string_view piece : linePieces(config.text, kAgentConfigPieceBytes)) {
        size_t at = static_cast<size_t>(piece.data() - config.text.data());
        auto replaced = config.replaced.find(at);
        visit(replaced == config.replaced.end() ? piece : std::string_view(replaced->second.entry),
              at, piece.size());
    }
    for (size_t i = 0; i < config.appended.size(); ++i) {
        visit(std::string_view(config.appended[i]), std::string::npos, i);
    }
}

// Sets the entry found by forEachEntry at `at` (`lengthOrIndex` as given
// there) to `entry`.
void setEntryAt(size_t at, size_t lengthOrIndex, std::string entry) {
    AgentConfigState& config = state();
    if (at == std::string::npos) {
        config.appended[lengthOrIndex] = std::move(entry);
    } else {
        config.replaced.insert_or_assign(at, Replacement{lengthOrIndex, std::move(entry)});
    }
}

// Appends an entry on a line of its own, even when the file's last line
// had no line end.
void appendEntry(std::string entry) {
    std::string_view last;
    size_t lastAt = 0;
    size_t lastLengthOrIndex = 0;
    forEachEntry([&](std::string_view current, size_t at, size_t lengthOrIndex) {
        last = current;
        lastAt = at;
        lastLengthOrIndex = lengthOrIndex;
    });
    if (!last.empty() && !last.ends_with('\n')) {
        setEntryAt(lastAt, lastLengthOrIndex, std::string(last) + '\n');
    }
    state().appended.push_back(std::move(entry));
}

// Replaces every entry that begins with one of `keys` by `entry`; false
// when there is none. `what` names the entry in the trace.
bool replaceEntries(std::initializer_list<std::string_view> keys, std::string_view entry,
                    const char* what) {
    bool found = false;
    forEachEntry([&](std::string_view current, size_t at, size_t lengthOrIndex) {
        bool matches = false;
        for (std::string_view key : keys) {
            matches = matches || entryHasKey(current, key);
        }
        if (!matches) {
            return;
        }
        if (what != nullptr) {
            debugPrint("found %s entry = %.*s\n", what, static_cast<int>(current.size()),
                       current.data());
        }
        setEntryAt(at, lengthOrIndex, std::string(entry));
        found = true;
    });
    return found;
}

// The file to write, in parts: the unchanged stretches of the text as read,
// the replaced entries between them, then the added entries. Nothing is
// joined in memory.
std::vector<std::string_view> fileParts() {
    const AgentConfigState& config = state();
    std::string_view text = config.text;
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (const auto& [at, replacement] : config.replaced) {
        if (at > from) {
            parts.push_back(text.substr(from, at - from));
        }
        parts.push_back(replacement.entry);
        from = at + replacement.length;
    }
    if (from < text.size()) {
        parts.push_back(text.substr(from));
    }
    for (const std::string& entry : config.appended) {
        parts.push_back(entry);
    }
    return parts;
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

std::vector<std::string_view> configLines() {
    std::vector<std::string_view> lines;
    forEachEntry([&lines](std::string_view current, size_t, size_t) { lines.push_back(current); });
    return lines;
}

void resetAgentConfig() {
    AgentConfigState& config = state();
    config.text.clear();
    config.replaced.clear();
    config.appended.clear();
}

int loadAgentConfig(const std::string& path) {
    AgentConfigState& config = state();
    if (!config.text.empty() || !config.appended.empty()) {
        size_t entries = config.appended.size();
        for ([[maybe_unused]] std::string_view piece :
             linePieces(config.text, kAgentConfigPieceBytes)) {
            ++entries;
        }
        debugPrint("File was already read: %d", static_cast<int>(entries));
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
    config.text = std::move(*text);
    for (std::string_view entry : linePieces(config.text, kAgentConfigPieceBytes)) {
        debugPrint("%.*s", static_cast<int>(entry.size()), entry.data());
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
    std::vector<std::string_view> parts = fileParts();
    AtomicWriteResult saved = replaceFileAtomically(path, parts, kNewConfigMode);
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
        if (!replaceEntries({"LocalPort="}, entry, "Port")) {
            debugPrint("Adding port value to end");
            appendEntry(entry);
        }
    });
}

int setAgentDebug(bool on) {
    return changeAndSave([on] {
        if (!replaceEntries({"Debug=", "# Debug=", "#Debug="}, on ? "Debug=1\n\n" : "# Debug=1\n\n",
                            "Debug")) {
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
        if (!replaceEntries({"BindTo="}, entry, nullptr)) {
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
    for (std::string_view line : configLines()) {
        if (entryHasKey(line, "BindTo=")) {
            std::string value = bindValueOf(line);
            debugPrint("BindTo = [%s]", value.c_str());
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace keldra
