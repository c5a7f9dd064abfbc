// Writing argument vectors as shell text, for traces that a person can copy
// into a shell. The tool never runs such text itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra {

// `word` as one shell word that means exactly `word`: unchanged when it has
// only characters no shell treats specially, otherwise in single quotes,
// each "'" written as '\''.
std::string shellQuote(std::string_view word);

// The words of `argv`, each quoted, joined by blanks.
std::string shellCommandText(const std::vector<std::string>& argv);

}  // namespace keldra
