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

// The length of the first piece of `text` as a fixed line buffer reads it:
// up to and with the first newline, or `maxChars` characters, whichever is
// shorter.
size_t linePieceLength(std::string_view text, size_t maxChars);

// The pieces of `text` in order, cut by linePieceLength, walked one at a
// time: no list of them is made, so a large file costs nothing beyond its
// text. Used in range-for loops.
class LinePieces {
public:
    class Iterator {
    public:
        Iterator(std::string_view rest, size_t maxChars)
            : rest_(rest), maxChars_(maxChars), length_(linePieceLength(rest, maxChars)) {}
        std::string_view operator*() const { return rest_.substr(0, length_); }
        Iterator& operator++() {
            rest_.remove_prefix(length_);
            length_ = linePieceLength(rest_, maxChars_);
            return *this;
        }
        // Iterators of one text differ by how much is left of it.
        bool operator==(const Iterator& other) const { return rest_.size() == other.rest_.size(); }

    private:
        std::string_view rest_;
        size_t maxChars_;
        size_t length_;
    };

    LinePieces(std::string_view text, size_t maxChars) : text_(text), maxChars_(maxChars) {}
    Iterator begin() const { return Iterator(text_, maxChars_); }
    Iterator end() const { return Iterator(text_.substr(text_.size()), maxChars_); }

private:
    std::string_view text_;
    size_t maxChars_;
};

// Cuts `text` into lines the way a fixed line buffer reads them: each piece
// ends after a newline or after `maxChars` characters, whichever comes first.
inline LinePieces linePieces(std::string_view text, size_t maxChars) {
    return LinePieces(text, maxChars);
}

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
