// Reading settings text: whole files (regular and bounded only), line
// pieces and line-break detection.
#include "util/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace keldra {
namespace {

TEST(LinePieces, CutsAtNewlinesAndAtTheBufferLength) {
    using Pieces = std::vector<std::string_view>;
    // Collects the views linePieces yields into a vector so they can be compared.
    auto cut = [](std::string_view text, size_t maxChars) {
        Pieces pieces;
        for (std::string_view piece : linePieces(text, maxChars)) {
            pieces.push_back(piece);
        }
        return pieces;
    };
    EXPECT_EQ(cut("", 10), Pieces{});
    EXPECT_EQ(cut("a\nb", 10), (Pieces{"a\n", "b"}));
    // A line longer than the limit splits into pieces of at most 3 characters, with the newline
    // kept in the last one: "abcdefgh\n" gives "abc", "def", "gh\n".
    EXPECT_EQ(cut("abcdefgh\n", 3), (Pieces{"abc", "def", "gh\n"}));
    // A newline that does not fit after three characters becomes a piece of its own.
    EXPECT_EQ(cut("abc\n", 3), (Pieces{"abc", "\n"}));
    EXPECT_EQ(cut("\n\n", 3), (Pieces{"\n", "\n"}));
    EXPECT_EQ(cut("ab\ncd", 3), (Pieces{"ab\n", "cd"}));
}

TEST(HasLineBreak, FindsCarriageReturnLineFeedAndNul) {
    EXPECT_FALSE(hasLineBreak("10.0.0.5"));
    EXPECT_FALSE(hasLineBreak(""));
    EXPECT_TRUE(hasLineBreak("10.0.0.5\nLocalPort=1"));
    EXPECT_TRUE(hasLineBreak("10.0.0.5\r"));
    // The length is given explicitly because a C string would end at the NUL this case checks for.
    EXPECT_TRUE(hasLineBreak(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace keldra

namespace keldra {
namespace {

class ReadTextFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/text-file-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // This removes the FIFO and the links too; remove_all deletes symlinks themselves, not their
    // targets.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(ReadTextFileTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    std::string regular = dir_ + "/regular";
    std::ofstream(regular) << "a=1\nb=2\n";
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string toFifo = dir_ + "/to-fifo";
    ASSERT_EQ(::symlink(fifo.c_str(), toFifo.c_str()), 0);
    std::string toRegular = dir_ + "/to-regular";
    ASSERT_EQ(::symlink(regular.c_str(), toRegular.c_str()), 0);
    std::string big = dir_ + "/big";
    // 101 bytes is one over the 100-byte limit used below and exactly the 101-byte limit in the
    // case before it.
    std::ofstream(big) << std::string(101, 'x');

    struct Case {
        std::string path;
        size_t maxBytes;
        std::optional<std::string> text;
        int error;
        // Whether the failure came after the file was opened (size or type) or from the open
        // itself (a missing path).
        bool opened;
        std::string why;
    };
    // A size equal to maxBytes is accepted and one byte more fails with EFBIG; links are followed
    // to their targets, and any target that is not a regular file fails with EINVAL.
    const Case cases[] = {
        {regular, 100, "a=1\nb=2\n", 0, false, ""},
        {toRegular, 100, "a=1\nb=2\n", 0, false, ""},
        {std::string(dir_ + "/big"), 101, std::string(101, 'x'), 0, false, ""},
        {big, 100, std::nullopt, EFBIG, true, big + ": larger than 100 bytes"},
        // Neither blocks: a FIFO without a writer, an endless device.
        {fifo, 100, std::nullopt, EINVAL, true, fifo + ": not a regular file"},
        {toFifo, 100, std::nullopt, EINVAL, true, toFifo + ": not a regular file"},
        {"/dev/zero", 100, std::nullopt, EINVAL, true, "/dev/zero: not a regular file"},
        {dir_, 100, std::nullopt, EINVAL, true, dir_ + ": not a regular file"},
        {dir_ + "/missing", 100, std::nullopt, ENOENT, false,
         dir_ + "/missing: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TextFileFailure why;
        // Cleared first so the check sees what readTextFile left, not a value from an earlier
        // case.
        errno = 0;
        auto text = readTextFile(c.path, &why, c.maxBytes);
        EXPECT_EQ(text, c.text);
        if (!c.text) {
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(why.opened, c.opened);
            // The message is the path followed by a reason, which for a failed open is the
            // system's error text.
            EXPECT_EQ(why.text, c.why);
        }
    }
}

TEST_F(ReadTextFileTest, FilesWithoutASizeAreStillBounded) {
    // Files under /proc report no size; their content is read and counted.
    auto status = readTextFile("/proc/self/status", nullptr, 1 << 20);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
    // A 16-byte limit still fails, though no size was known in advance, and errno is EFBIG as for
    // an oversized regular file.
    EXPECT_EQ(readTextFile("/proc/self/status", nullptr, 16), std::nullopt);
    EXPECT_EQ(errno, EFBIG);
}

}  // namespace
}  // namespace keldra
