// Reading settings files: whole-file reads and the way their
// text is cut into lines of a bounded length.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra {

// Largest settings file read; a larger one is refused rather than loaded.
inline constexpr size_t kMaxTextFileBytes = size_t{64} << 20;

// Cuts `text` into lines the way a fixed line buffer reads them: each piece
// ends after a newline or after `maxChars` characters, whichever comes first.
std::vector<std::string_view> linePieces(std::string_view text, size_t maxChars);

// Why a file could not be read.
struct TextFileFailure {
    // The file exists but is no regular file (after following links), is
    // larger than the limit, or failed part-way; false when it could not be
    // opened at all (missing, no permission).
    bool opened = false;
    // "<path>: <reason>", the reason being the system's error text, "not a
    // regular file" or "larger than <n> bytes".
    std::string text;
};

// The whole content of `path`, or none (errno set) when it cannot be opened
// or read to its end. Only a regular file (links followed) of at most
// `maxBytes` is read; it is opened without blocking, so a FIFO or a device
// never holds the caller up. Anything else fails with errno EINVAL (no
// regular file) or EFBIG (too large). `failure`, when given, says why.
std::optional<std::string> readTextFile(const std::string& path,
                                        TextFileFailure* failure = nullptr,
                                        size_t maxBytes = kMaxTextFileBytes);

// True when `text` holds a carriage return, a line feed or a NUL, any of
// which would break the line structure of a key=value file.
bool hasLineBreak(std::string_view text);

}  // namespace keldra
