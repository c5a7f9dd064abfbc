// Reading settings files: whole-file reads and the way their
// text is cut into lines of a bounded length.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra {

// Cuts `text` into lines the way a fixed line buffer reads them: each piece
// ends after a newline or after `maxChars` characters, whichever comes first.
std::vector<std::string_view> linePieces(std::string_view text, size_t maxChars);

// The whole content of `path`, or none (errno set) when it cannot be opened
// or read to its end.
std::optional<std::string> readTextFile(const std::string& path);

// True when `text` holds a carriage return, a line feed or a NUL, any of
// which would break the line structure of a key=value file.
bool hasLineBreak(std::string_view text);

}  // namespace keldra
