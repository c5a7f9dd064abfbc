#include "module_output.h"

#include <algorithm>

namespace e2e {
namespace {

constexpr size_t kStatusColumns = 30;
constexpr size_t kCompletionColumns = 40;
constexpr std::string_view kTrail = "          ";  // 10 spaces after the turning mark
constexpr std::string_view kMarks = "|/-\\";
constexpr std::string_view kComplete = "Complete.";

// Length of the frame at `at` (which holds '\r'), or 0 when none starts there.
// `status` receives the frame's status text.
size_t frameAt(std::string_view out, size_t at, std::string& status) {
    std::string_view rest = out.substr(at + 1);
    // The status text fills at least 30 columns; a longer text pushes the
    // mark further right. Frames never span lines.
    size_t lineEnd = std::min(rest.find_first_of("\r\n"), rest.size());
    for (size_t mark = kStatusColumns; mark + kTrail.size() < lineEnd; ++mark) {
        if (kMarks.find(rest[mark]) == std::string_view::npos ||
            rest.substr(mark + 1, kTrail.size()) != kTrail) {
            continue;
        }
        std::string_view text = rest.substr(0, mark);
        if (mark == kStatusColumns) {
            // Padding is part of the frame, not of the text.
            size_t end = text.find_last_not_of(' ');
            text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
        }
        status = std::string(text);
        return 1 + mark + 1 + kTrail.size();
    }
    return 0;
}

bool completionAt(std::string_view out, size_t at) {
    std::string completion(kComplete);
    completion.resize(kCompletionColumns, ' ');
    return out.substr(at + 1, completion.size()) == completion;
}

}  // namespace

Console readConsole(std::string_view out) {
    Console console;
    size_t i = 0;
    while (i < out.size()) {
        if (out[i] != '\r') {
            console.text += out[i++];
            continue;
        }
        if (completionAt(out, i)) {
            ++console.completions;
            i += 1 + kCompletionColumns;
            continue;
        }
        std::string status;
        if (size_t length = frameAt(out, i, status)) {
            console.statuses.push_back(status);
            i += length;
            continue;
        }
        console.text += out[i++];
    }
    return console;
}

}  // namespace e2e
