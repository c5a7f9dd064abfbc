/*
 * Finds an executable file either at a name containing a slash or in each directory of a
 * colon-separated list, in order, testing candidates with stat and access.
 */
#include "util/path_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace keldra {
namespace {

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    // stat follows links and rejects directories; access checks execute permission for the real
    // user and group IDs.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findProgram(std::string_view name,
                                       std::optional<std::string_view> searchPath) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        return isExecutableFile(path) ? std::optional<std::string>(path) : std::nullopt;
    }
    if (!searchPath || searchPath->empty()) {
        return std::nullopt;
    }
    std::string_view rest = *searchPath;
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry, from a leading, trailing or doubled colon, means the current directory:
        // ":/bin" tries "./name" first.
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/";
        candidate.append(name);
        if (isExecutableFile(candidate)) {
            return candidate;
        }
        // substr with npos took the rest, so the last entry has been tried before giving up.
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::string> findProgram(std::string_view name) {
    const char* path = std::getenv("PATH");
    return findProgram(name, path ? std::optional<std::string_view>(path) : std::nullopt);
}

}  // namespace keldra
