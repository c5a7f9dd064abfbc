// Reading what the tool printed during a module retrieval. While it waits
// for the build service the tool turns an indicator on its line with
// carriage returns:
//   a frame:    "\r" + the status text left-justified in 30 columns + one of
//               | / - \ + 10 spaces;
//   completion: "\r" + "Complete." left-justified in 40 columns.
// Tests compare the rest of the output exactly, so the indicator is taken
// out first; what it showed is kept for the tests that look at it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct Console {
    std::string text;                   // the output without the indicator's frames
    std::vector<std::string> statuses;  // the status text of each frame, in order
    int completions = 0;                // how many "Complete." frames were drawn
};

Console readConsole(std::string_view out);

// The output without the indicator's frames.
inline std::string withoutSpinner(std::string_view out) { return readConsole(out).text; }

}  // namespace e2e
