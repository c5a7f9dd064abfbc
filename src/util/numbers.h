// Reading numbers the way the settings files and options spell them.
#pragma once

#include <cstdint>
#include <string_view>

namespace keldra {

// The decimal integer at the start of `text`: leading white space skipped, an
// optional sign, then digits up to the first other character. No digits give
// 0. Values beyond the 64-bit range saturate instead of wrapping.
int64_t leadingInteger(std::string_view text);

// The same, clamped to the range of int, for callers that store an int.
int leadingInt(std::string_view text);

}  // namespace keldra
