// Reading settings text: line pieces and line-break detection.
#include "util/text_file.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace keldra {
namespace {

TEST(LinePieces, CutsAtNewlinesAndAtTheBufferLength) {
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(linePieces("", 10), Pieces{});
    EXPECT_EQ(linePieces("a\nb", 10), (Pieces{"a\n", "b"}));
    EXPECT_EQ(linePieces("abcdefgh\n", 3), (Pieces{"abc", "def", "gh\n"}));
    EXPECT_EQ(linePieces("\n\n", 3), (Pieces{"\n", "\n"}));
}

TEST(HasLineBreak, FindsCarriageReturnLineFeedAndNul) {
    EXPECT_FALSE(hasLineBreak("10.0.0.5"));
    EXPECT_FALSE(hasLineBreak(""));
    EXPECT_TRUE(hasLineBreak("10.0.0.5\nLocalPort=1"));
    EXPECT_TRUE(hasLineBreak("10.0.0.5\r"));
    EXPECT_TRUE(hasLineBreak(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace keldra
