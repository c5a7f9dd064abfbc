/*
 * Checks that logMessage prints each message to standard output as exactly one line, whatever its
 * level. Trailing carriage returns and newlines collapse into one newline, inner newlines stay,
 * and a missing final newline is added.
 */
#include "util/log_message.h"

#include <gtest/gtest.h>

#include <string>

namespace keldra {
namespace {

// The text goes in as a "%s" argument so it is never read as a format string; the helper returns
// what the call wrote to standard output.
std::string logged(int level, const std::string& text) {
    testing::internal::CaptureStdout();
    logMessage(level, "%s", text.c_str());
    return testing::internal::GetCapturedStdout();
}

TEST(LogMessage, OneLinePerMessage) {
    EXPECT_EQ(logged(LogFailure, "Unable to find a valid source directory.\n"),
              "Unable to find a valid source directory.\n");
    EXPECT_EQ(logged(LogProgress, "packing\r\n\n"), "packing\n");
    EXPECT_EQ(logged(LogProgress, "\n\n\n"), "\n");
    EXPECT_EQ(logged(LogFailure, "a\nb"), "a\nb\n");
    EXPECT_EQ(logged(LogFailure, "same"), logged(LogProgress, "same"));
}

TEST(LogMessage, LongMessagesAreCut) {
    std::string text(2000, 'x');
    // 2000 characters come out as 1023 plus the newline, 1024 in all.
    EXPECT_EQ(logged(LogFailure, text), std::string(1023, 'x') + "\n");
}

}  // namespace
}  // namespace keldra
