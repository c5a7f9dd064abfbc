#include "agentconf/config_lines.h"

namespace keldra {

std::vector<std::string> splitConfigEntries(std::string_view text) {
    std::vector<std::string> entries;
    while (!text.empty()) {
        size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        if (end > kAgentConfigPieceBytes) {
            end = kAgentConfigPieceBytes;
        }
        entries.emplace_back(text.substr(0, end));
        text.remove_prefix(end);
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

bool hasLineBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace keldra
