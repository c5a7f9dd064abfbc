// Saving, listing and removing the key files of "conf/server.allow".
#include "keys/key_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/components.h"
#include "core/console.h"
#include "util/atomic_file.h"
#include "util/handles.h"

namespace keldra {
namespace {

constexpr const char* kKeyDir = "conf/server.allow";

// Prints why `name` cannot be a key name; false when it cannot.
bool acceptKeyName(const std::string& name) {
    if (isValidKeyName(name)) {
        return true;
    }
    consolePrint(
        "Invalid key name '%s': a key name must be a file name without '/' or control "
        "characters (and not empty, '.', '..' or of the form '.keldra-XXXXXX')\n",
        printableKeyName(name).c_str());
    return false;
}

// The path of the key file `name`, or none after printing why not.
std::optional<std::string> keyPath(const std::string& name, const char* noWorkingDirMessage) {
    if (!acceptKeyName(name)) {
        return std::nullopt;
    }
    auto base = getWorkingDir();
    if (!base) {
        consolePrint("%s", noWorkingDirMessage);
        return std::nullopt;
    }
    return *base + "/" + kKeyDir + "/" + name;
}

}  // namespace

void convertLineEnds(std::string& text) {
    // Same result as removing the "\r" of the first "\r\n" until none is
    // left: a run of "\r" before a "\n" goes away entirely.
    std::string converted;
    converted.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\r') {
            converted += text[i++];
            continue;
        }
        size_t runEnd = text.find_first_not_of('\r', i);
        bool beforeNewline = runEnd != std::string::npos && text[runEnd] == '\n';
        if (!beforeNewline) {
            converted.append(text, i, (runEnd == std::string::npos ? text.size() : runEnd) - i);
        }
        i = runEnd == std::string::npos ? text.size() : runEnd;
    }
    text = std::move(converted);
}

int saveKey(const std::string& name, std::string& key) {
    auto path = keyPath(name, "ERROR: Could not determine Orvix Agent Working directory\n");
    if (!path) {
        return 1;
    }
    debugPrint("Saving to file: %s", path->c_str());
    convertLineEnds(key);
    int ret = writeWholeFile(*path, key);
    debugPrint("write returned %d", ret);
    return ret;
}

size_t collectKeyNames(std::vector<std::string>& names, bool* failed) {
    names.clear();
    if (failed) {
        *failed = true;
    }
    auto base = getWorkingDir();
    if (!base) {
        consolePrint("ERROR: Could not determine Orvix Server Working directory\n");
        return 0;
    }
    std::string dirPath = *base + "/" + kKeyDir;
    debugPrint("Using Orvix Configuration Directory: %s", dirPath.c_str());
    UniqueDir dir(::opendir(dirPath.c_str()));
    if (!dir) {
        consolePrint("Failed to open key dir '%s'.\n", dirPath.c_str());
        return 0;
    }
    if (failed) {
        *failed = false;
    }
    // In the order the directory yields them; links are never keys.
    while (names.size() < kMaxListedKeys) {
        struct dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        std::string name = entry->d_name;
        debugPrint("Directory Entry: %s", printableKeyName(name).c_str());
        // A file still being written (or left by a writer that was killed)
        // is no key.
        if (name == "." || name == ".." || isTemporaryName(name)) {
            continue;
        }
        // The entry's type comes with it on most file systems; only where
        // it does not is the file looked at.
        if (entry->d_type == DT_LNK) {
            continue;
        }
        if (entry->d_type == DT_UNKNOWN) {
            std::string path = dirPath + "/" + name;
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) {
                continue;
            }
        }
        names.push_back(std::move(name));
    }
    return names.size();
}

void printKeyList(std::vector<std::string>& names, size_t count) {
    std::printf("Installed keys:\n");
    size_t shown = std::min({count, names.size(), kMaxListedKeys});
    for (size_t i = 0; i < shown; ++i) {
        // A name made elsewhere may hold control characters; they are shown,
        // never sent to the terminal.
        std::printf("\t%s\n", printableKeyName(names[i]).c_str());
    }
    std::printf("%d keys installed\n", static_cast<int>(count));
    std::fflush(stdout);
    names.clear();
}

int removeKey(const std::string& name) {
    auto path = keyPath(name, "ERROR: Could not determine Orvix Server Working directory\n");
    struct stat info {};
    if (!path || ::stat(path->c_str(), &info) != 0) {
        return 0;
    }
    return ::unlink(path->c_str()) == 0 ? 1 : 0;
}

}  // namespace keldra
