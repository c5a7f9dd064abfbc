#include "util/text_file.h"

#include <cerrno>
#include <cstdio>

#include "util/handles.h"

namespace keldra {

std::vector<std::string_view> linePieces(std::string_view text, size_t maxChars) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        if (end > maxChars) {
            end = maxChars;
        }
        pieces.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return pieces;
}

std::optional<std::string> readTextFile(const std::string& path) {
    UniqueFile file(std::fopen(path.c_str(), "r"));
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        text.append(buffer, got);
    }
    if (std::ferror(file.get())) {
        if (errno == 0) {
            errno = EIO;
        }
        return std::nullopt;
    }
    return text;
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace keldra
