// What the fuzz targets share: a check that stops the run with a message
// (assert() is compiled out in release builds), and a scratch directory
// under /tmp that removes itself when the process ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace keldra::fuzz {

// A directory made with mkdtemp under /tmp, removed with its content when the
// process ends normally. The path has no trailing slash.
const std::string& scratchDirectory();

// Writes `content` to `path`, replacing it; false on any failure.
bool writeScratchFile(const std::string& path, std::string_view content);

// The whole content of `path`; `ok` tells whether it could be read.
std::string readScratchFile(const std::string& path, bool& ok);

// Removes everything inside `dir` (not `dir` itself).
void emptyDirectory(const std::string& dir);

// The names inside `dir` (not recursive), sorted.
std::string listDirectory(const std::string& dir);

}  // namespace keldra::fuzz
