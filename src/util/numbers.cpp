/*
 * Parses decimal text: leadingInteger reads a signed prefix and saturates at the 64-bit limits,
 * leadingInt narrows it to int, and exactDecimal takes only text that is all digits.
 */
#include "util/numbers.h"

#include <cctype>
#include <climits>
#include <limits>

namespace keldra {

int64_t leadingInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // magnitude may reach INT64_MAX + 1 so that INT64_MIN can be spelled; past that, overflow
        // is set and further digits are only skipped. At 922337203685477580 a digit 8 still fits
        // (giving 2^63), a 9 does not.
        if (magnitude > (static_cast<uint64_t>(INT64_MAX) + 1 - digit) / 10) {
            overflow = true;
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    if (negative) {
        // A magnitude of exactly 2^63 is INT64_MIN, which the negation below could not produce.
        if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX)) {
            return INT64_MIN;
        }
        return -static_cast<int64_t>(magnitude);
    }
    if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX)) {
        return INT64_MAX;
    }
    return static_cast<int64_t>(magnitude);
}

int leadingInt(std::string_view text) {
    int64_t value = leadingInteger(text);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

std::optional<uint64_t> exactDecimal(std::string_view text, size_t maxDigits) {
    // Nineteen digits always fit in 64 bits, so the loop needs no overflow check.
    if (maxDigits > 19) {
        maxDigits = 19;
    }
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace keldra
