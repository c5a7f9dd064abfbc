// Pure pieces of the agent configuration file handling: how the file is cut
// into entries and how an entry is recognised and read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra {

// An entry ends after a newline or after this many bytes, whichever comes
// first; a longer line becomes several entries that are written back as read
// (the entries are the text's linePieces of this size).
inline constexpr size_t kAgentConfigPieceBytes = 4095;

// True when `entry` begins with `key` (case-sensitive, nothing before it).
bool entryHasKey(std::string_view entry, std::string_view key);

// The value of a "BindTo=" entry: the text after the first "=", without a
// final newline unless the newline is the whole value.
std::string bindValueOf(std::string_view entry);

}  // namespace keldra
