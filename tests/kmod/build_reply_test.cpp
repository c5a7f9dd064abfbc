// Cutting the build service's replies into what the retrieval acts on.
#include "kmod/build_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldra {
namespace {

// One expected result of splitBuildReply: fault is empty when none is reported, code is 0 when the
// status line is not one the splitter understands, and location is empty unless a forward gave
// one.
struct SplitCase {
    std::string reply;
    std::string fault;
    int code;
    std::string location;
};

TEST(BuildReply, StatusLinesAndForwards) {
    const std::string tail = "Content-Length: 0\r\nConnection: close\r\n\r\nbody";
    const SplitCase cases[] = {
        {"HTTP/1.1 200 OK\r\n" + tail, "", 200, ""},
        {"HTTP/1.1 400 Bad Request\r\n" + tail, "", 400, ""},
        {"HTTP/1.1 404 Not Found\r\n" + tail, "", 404, ""},
        {"HTTP/1.1 302 Found\r\nLocation: /status.php?job=1\r\n" + tail, "", 302,
         "/status.php?job=1"},
        // An absolute address is handed back as sent.
        {"HTTP/1.1 302 Found\r\nLocation: https://other/x y\r\n" + tail, "", 302,
         "https://other/x y"},
        // Any other status line of HTTP/1.1 is not understood, but no fault.
        {"HTTP/1.1 200 Okay\r\n" + tail, "", 0, ""},
        {"HTTP/1.1 500 Internal Server Error\r\n" + tail, "", 0, ""},
        {"HTTP/1.1 200 OK\r\n\r\n", "", 0, ""},  // a status line alone has lost its CR LF
        {"HTTP/1.0 200 OK\r\n" + tail, "Invalid header returned from server", 0, ""},
        {"SSH-2.0-OpenSSH\r\n\r\n", "Invalid header returned from server", 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "Header was null", 0, ""},
        {"", "Header was null", 0, ""},
        // A zero byte ends the text before the blank line.
        {std::string("HTTP/1.1 200 OK\r\n\0\r\n\r\n", 22), "Header was null", 0, ""},
        {"HTTP/1.1 302 Found\r\n" + tail, "No location specified in headers", 302, ""},
        {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: /next\r\n\r\n",
         "Location header malformed", 302, ""},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        // Code and location are checked even when a fault is set: a 302 without a usable Location
        // still reports 302.
        ReplyParts parts = splitBuildReply(c.reply);
        EXPECT_EQ(parts.fault, c.fault);
        EXPECT_EQ(parts.code, c.code);
        EXPECT_EQ(parts.location, c.location);
    }
}

TEST(BuildReply, HeaderAndBodyKeepEveryByte) {
    // The body holds a zero byte and its own blank line, so the test shows that the split happens
    // at the first CR LF CR LF and that nothing after it is cut.
    std::string body("mod\0ule\r\n\r\nbytes", 16);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + body;
    ReplyParts parts = splitBuildReply(reply);
    // The header ends before the blank line, without the CR LF of its last line.
    EXPECT_EQ(parts.header, "HTTP/1.1 200 OK\r\nContent-Length: 16");
    EXPECT_EQ(parts.body, body);
}

// fileName keeps the filename value as sent, quotes included; size is the Content-Length value as
// read, so it may be zero or negative, which the fault then names.
struct AttachmentCase {
    std::string header;
    bool present;
    std::string fault;
    std::string fileName;
    int64_t size;
};

// present is true whenever a Content-Disposition line appears, even with a fault; Content-Length
// is read like atoi, so "  77z" gives 77, and a disposition without "filename=" is an unexpected
// filename.
TEST(BuildReply, AttachmentHeaders) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const AttachmentCase cases[] = {
        {ok + "Content-Length: 5\r\nContent-Type: text/html", false, "", "", 0},
        {ok + "Content-Disposition: attachment; filename=mod.ko\r\nContent-Length: 1234\r\nX: y",
         true, "", "mod.ko", 1234},
        {ok + "Content-Disposition: attachment; filename=\"x.ko\"\r\nContent-Length:  77z\r\nX: y",
         true, "", "\"x.ko\"", 77},
        {ok + "Content-Length: 10\r\nContent-Disposition: attachment; filename=last.ko", true,
         "malformed header in attachment", "", 0},
        {ok + "Content-Disposition: attachment;\r\nContent-Length: 10\r\nX: y", true,
         "unexpected filename", "", 0},
        {ok + "Content-Disposition: attachment; filename=a.ko\r\nX: y", true,
         "no size specified in headers", "a.ko", 0},
        {ok + "Content-Disposition: attachment; filename=a.ko\r\nContent-Length: 0\r\nX: y", true,
         "incorrect size specified in headers", "a.ko", 0},
        {ok + "Content-Disposition: attachment; filename=a.ko\r\nContent-Length: -5\r\nX: y", true,
         "incorrect size specified in headers", "a.ko", -5},
    };
    for (const AttachmentCase& c : cases) {
        SCOPED_TRACE(c.header);
        // Each header is given as splitBuildReply hands it back, without the closing blank line,
        // which is why a header line at the very end has no CR LF.
        AttachmentHeaders attachment = readAttachmentHeaders(c.header);
        EXPECT_EQ(attachment.present, c.present);
        EXPECT_EQ(attachment.fault, c.fault);
        EXPECT_EQ(attachment.fileName, c.fileName);
        EXPECT_EQ(attachment.size, c.size);
    }
}

TEST(BuildReply, ModuleFileNamesArePlainFileNames) {
    EXPECT_EQ(moduleFileName("mod.ko"), "mod.ko");
    // One matching pair of quotes around the name is removed; what remains must still be a plain
    // file name.
    EXPECT_EQ(moduleFileName("\"quoted.ko\""), "quoted.ko");
    EXPECT_EQ(moduleFileName("..."), "...");
    EXPECT_EQ(moduleFileName(".hidden.ko"), ".hidden.ko");
    // Refused are empty names, "." and ".." even inside quotes, any name holding "/", and a zero
    // byte.
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "\"\"", "\"..\"", "../../etc/passwd", "/abs.ko",
                                  "sub/mod.ko", "\"a/b\"", std::string("a\0b", 3)}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        EXPECT_FALSE(moduleFileName(bad).has_value());
    }
    // One quote alone is kept: it is part of the name.
    EXPECT_EQ(moduleFileName("\"x.ko"), "\"x.ko");
}

TEST(BuildReply, StatusComments) {
    const std::string page =
        "<html>\r\n<!-- STATUS: Building module -->\r\n<!-- PERCENT: 40\r\n"
        "<!-- URL: /status.php?job=abc -->\n</html>";
    EXPECT_EQ(extractReplyComment(page, kStatusMarker), "Building module");
    EXPECT_EQ(extractReplyComment(page, kPercentMarker), "40");  // no " -->": the rest of the line
    EXPECT_EQ(extractReplyComment(page, kUrlMarker), "/status.php?job=abc");
    // A marker missing from the page gives nullopt, while a marker with nothing after it gives an
    // empty string.
    EXPECT_EQ(extractReplyComment(page, kAverageTimeMarker), std::nullopt);
    EXPECT_EQ(extractReplyComment("<!-- STATUS: ", kStatusMarker), "");
    EXPECT_EQ(extractReplyComment("<!-- STATUS: end", kStatusMarker), "end");
    // A " -->" further on closes the value even past the line's end, and the
    // line end then cuts it.
    EXPECT_EQ(extractReplyComment("<!-- STATUS: a\nb -->", kStatusMarker), "a");
    // The text ends at a zero byte.
    EXPECT_EQ(extractReplyComment(std::string("x\0<!-- STATUS: hidden -->", 25), kStatusMarker),
              std::nullopt);
}

}  // namespace
}  // namespace keldra
