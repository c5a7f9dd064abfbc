/*
 * Pins down three parsers. leadingInteger reads a leading signed decimal as atoi does but
 * saturates at the int64_t limits, and leadingInt clamps that reading to int. exactDecimal accepts
 * only plain digits whose count stays within a limit and returns nullopt for anything else.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace keldra {
namespace {

TEST(LeadingInteger, ReadsLikeAtoiWithoutWrapping) {
    struct Case {
        const char* text;
        int64_t value;
    };
    // One past INT64_MAX, 9223372036854775808, reads as INT64_MAX instead of wrapping negative;
    // leading blanks and a sign are taken, but a space after the sign gives 0.
    const Case cases[] = {
        {"8080", 8080},   {"08080", 8080},  {"8080x", 8080}, {"  \t42", 42},  {"+7", 7},
        {"-1", -1},       {"abc", 0},       {"", 0},         {"x12", 0},      {"- 5", 0},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", INT64_MAX},
        {"99999999999999999999999", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(leadingInteger(c.text), c.value) << c.text;
    }
}

TEST(LeadingInt, ClampsToInt) {
    // 4294967297 is 2^32 + 1, so a reading wrapped to 32 bits would give 1; INT_MAX shows it was
    // clamped.
    EXPECT_EQ(leadingInt("4294967297"), INT_MAX);
    EXPECT_EQ(leadingInt("-4294967297"), INT_MIN);
    EXPECT_EQ(leadingInt("65536"), 65536);
}

TEST(ExactDecimal, OnlyDigitsWithinTheLimit) {
    EXPECT_EQ(exactDecimal("0"), 0u);
    EXPECT_EQ(exactDecimal("1234"), 1234u);
    EXPECT_EQ(exactDecimal("9999999999999999999"), 9999999999999999999u);  // 19 digits fit
    EXPECT_EQ(exactDecimal("123", 2), std::nullopt);
    EXPECT_EQ(exactDecimal("12", 2), 12u);
    // 12345678901234567890 has 20 digits yet is below UINT64_MAX, so its rejection comes from the
    // default digit limit, not from overflow.
    for (const char* bad : {"", " 1", "1 ", "+1", "-1", "1x", "12345678901234567890", "0x10"}) {
        EXPECT_EQ(exactDecimal(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace keldra
