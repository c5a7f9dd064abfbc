// Reading numbers the way the settings files and options spell them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace keldra {

// The decimal integer at the start of `text`: leading white space skipped, an
// optional sign, then digits up to the first other character. No digits give
// 0. Values beyond the 64-bit range saturate instead of wrapping.
int64_t leadingInteger(std::string_view text);

// The same, clamped to the range of int, for callers that store an int.
int leadingInt(std::string_view text);

// `text` as an unsigned decimal number when it is nothing but 1 to
// `maxDigits` digits (at most 19, so it fits 64 bits); none otherwise.
std::optional<uint64_t> exactDecimal(std::string_view text, size_t maxDigits = 19);

}  // namespace keldra
