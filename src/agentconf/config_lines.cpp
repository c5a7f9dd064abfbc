/*
 * Turns one settings-file entry into its key test or its BindTo value; the value is the text after
 * the first "=".
 */
#include "agentconf/config_lines.h"

namespace keldra {

bool entryHasKey(std::string_view entry, std::string_view key) { return entry.starts_with(key); }

std::string bindValueOf(std::string_view entry) {
    size_t equals = entry.find('=');
    std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : entry.substr(equals + 1);
    // "BindTo=\n" keeps "\n", while "BindTo=x\n" gives "x".
    if (value.size() > 1 && value.back() == '\n') {
        value.remove_suffix(1);
    }
    return std::string(value);
}

}  // namespace keldra
