// Log lines: their fields, and that client-supplied text cannot break a
// line or forge another.
#include "service/service_log.h"

#include <gtest/gtest.h>

namespace keldra::service {
namespace {

TEST(ServiceLog, RequestLine) {
    RequestRecord record;
    record.peer = "127.0.0.1:40312";
    record.subject = "CN=keldra-setup client";
    record.requestLine = "GET /index.php";
    record.status = 200;
    record.bytesSent = 281;
    record.milliseconds = 4;
    // Milliseconds are printed with an "ms" suffix right after the number.
    EXPECT_EQ(formatRequestRecord(record),
              "127.0.0.1:40312 \"CN=keldra-setup client\" \"GET /index.php\" 200 281 4ms");

    RequestRecord silent;
    silent.peer = "127.0.0.1:1";
    silent.note = "timed out waiting for the request";
    // Missing fields print as "-" (quoted for subject and request line), counters default to 0,
    // and a note is appended after the time.
    EXPECT_EQ(formatRequestRecord(silent),
              "127.0.0.1:1 \"-\" \"-\" - 0 0ms timed out waiting for the request");
}

TEST(ServiceLog, ClientTextCannotForgeLines) {
    RequestRecord record;
    record.peer = "127.0.0.1:2";
    // The subject tries to close its quotes and start a new line that looks like a timestamped
    // entry.
    record.subject = "CN=a\"\n2024-01-01T00:00:00.000Z forged";
    record.requestLine = "GET /x\\y";
    std::string line = formatRequestRecord(record);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // The quote and newline are written as \x22 and \x0a, so the forged text stays inside one
    // quoted field.
    EXPECT_NE(line.find("\"CN=a\\x22\\x0a2024-01-01T00:00:00.000Z forged\""), std::string::npos)
        << line;
    // A backslash is doubled, so it cannot be mistaken for the start of an escape.
    EXPECT_NE(line.find("GET /x\\\\y"), std::string::npos) << line;

    // Text longer than 512 bytes is cut to 512 and followed by "...".
    EXPECT_EQ(logSafe(std::string(600, 'a')), std::string(512, 'a') + "...");
    // Bytes outside printable ASCII, such as UTF-8 sequences and CR, become lowercase \xNN
    // escapes.
    EXPECT_EQ(logSafe("\xc3\xa9\r"), "\\xc3\\xa9\\x0d");
}

TEST(ServiceLog, UtcTimestamps) {
    EXPECT_EQ(utcTimestamp(0), "1970-01-01T00:00:00.000Z");
    // The final 999 checks that milliseconds are kept rather than rounded into the next second.
    EXPECT_EQ(utcTimestamp(1709251199999), "2024-02-29T23:59:59.999Z");
}

}  // namespace
}  // namespace keldra::service
