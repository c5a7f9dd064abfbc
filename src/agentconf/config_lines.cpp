#include "agentconf/config_lines.h"

#include "util/text_file.h"

namespace keldra {

std::vector<std::string> splitConfigEntries(std::string_view text) {
    // One slot per piece, taken at once: a large file's entries are not
    // moved again and again as the list grows.
    size_t count = 0;
    for ([[maybe_unused]] std::string_view piece : linePieces(text, kAgentConfigPieceBytes)) {
        ++count;
    }
    std::vector<std::string> entries;
    entries.reserve(count);
    for (std::string_view piece : linePieces(text, kAgentConfigPieceBytes)) {
        entries.emplace_back(piece);
    }
    return entries;
}

bool entryHasKey(std::string_view entry, std::string_view key) { return entry.starts_with(key); }

std::string bindValueOf(std::string_view entry) {
    size_t equals = entry.find('=');
    std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : entry.substr(equals + 1);
    if (value.size() > 1 && value.back() == '\n') {
        value.remove_suffix(1);
    }
    return std::string(value);
}

}  // namespace keldra
