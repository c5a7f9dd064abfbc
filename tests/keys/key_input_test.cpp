// Reading a key from a descriptor: the end of input, zero bytes, the size
// limit and read errors, at the start and part-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "keys/key_store.h"
#include "util/fd_io.h"
#include "util/handles.h"

namespace keldra {
namespace {

// The reader's view of `input` written whole into a pipe.
KeyInput fromPipe(const std::string& input) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    {
        UniqueFd writeEnd(ends[1]);
        ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 16);
        EXPECT_TRUE(writeAll(writeEnd.get(), input));
    }
    return readKeyInput(readEnd.get());
}

TEST(KeyInput, ReadsToTheEndWithinTheLimit) {
    const std::string limit(kMaxStdinKeyChars, 'k');
    struct Case {
        const char* what;
        std::string input;
        KeyInputStatus status;
        std::string text;
    };
    const Case cases[] = {
        {"empty", "", KeyInputStatus::Read, ""},
        {"lines", "ab\ncd\n", KeyInputStatus::Read, "ab\ncd\n"},
        {"at the limit", limit, KeyInputStatus::Read, limit},
        {"one byte over", limit + "k", KeyInputStatus::TooLarge, ""},
        // The limit counts bytes: a key of multi-byte characters is no
        // longer than its bytes.
        {"multi-byte over", std::string(kMaxStdinKeyChars - 1, 'k') + "\xc3\xa9",
         KeyInputStatus::TooLarge, ""},
        // A zero byte is refused wherever it is; nothing of it is kept.
        {"zero byte inside", std::string("AB\0CD\nEF\n", 9), KeyInputStatus::ZeroByte, ""},
        {"zero byte first", std::string(1, '\0'), KeyInputStatus::ZeroByte, ""},
        {"zero byte after the limit", limit + std::string(10, '\0'), KeyInputStatus::ZeroByte, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyInput got = fromPipe(c.input);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.text, c.text);
    }
}

TEST(KeyInput, AnEndlessZeroInputIsRefusedAtOnce) {
    UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero);
    EXPECT_EQ(readKeyInput(zero.get()).status, KeyInputStatus::ZeroByte);
}

TEST(KeyInput, ReadErrorsAreFailuresNotAnEndOfInput) {
    // A directory as input.
    UniqueFd directory(::open("/", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    KeyInput fromDirectory = readKeyInput(directory.get());
    EXPECT_EQ(fromDirectory.status, KeyInputStatus::ReadError);
    EXPECT_EQ(fromDirectory.error, EISDIR);

    // A closed input.
    int closed = ::dup(STDERR_FILENO);
    ASSERT_GE(closed, 0);
    ::close(closed);
    KeyInput fromClosed = readKeyInput(closed);
    EXPECT_EQ(fromClosed.status, KeyInputStatus::ReadError);
    EXPECT_EQ(fromClosed.error, EBADF);
}

TEST(KeyInput, AnErrorPartWayDropsWhatCameBefore) {
    // A terminal whose other side goes away: the text typed so far, then EIO.
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd masterFd(master);
    UniqueFd slaveFd(slave);
    struct termios raw {};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    ASSERT_TRUE(writeAll(master, "-----BEGIN PUBLIC KEY-----\n"));
    // The reader takes the line, then waits for more; the terminal goes
    // away while it waits.
    std::thread hangUp([&masterFd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        masterFd.reset();
    });
    KeyInput got = readKeyInput(slave);
    hangUp.join();
    EXPECT_EQ(got.status, KeyInputStatus::ReadError);
    EXPECT_EQ(got.error, EIO);
    EXPECT_EQ(got.text, "");
}

}  // namespace
}  // namespace keldra
