// The request side: heads as clients really send them, heads that must be
// refused, query strings, and bodies read by their Content-Length.
#include "service/http_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "scratch_dir.h"
#include "util/handles.h"

namespace keldra::service {
namespace {

// Each accepted head must parse as Complete. headBytes must point just past the blank line, so the
// bytes after it are what the body reader takes next. For example, the client GET leaves its extra
// "\r\n" unconsumed as rest.
TEST(RequestHead, AcceptedHeads) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* method;
        const char* target;
        const char* version;
        std::string rest;  // what follows the head
    };
    // The target keeps its query string here: the head parser returns it whole, and splitting at
    // '?' is left to splitTarget.
    const std::string lookup =
        "/cache-module.php?md5=0123456789abcdef0123456789abcdef&go=1&cmajor=3&nd=1&beta=0";
    const Case cases[] = {
        // The tool's GET: a blank line and then one more CR LF.
        {"client get", "GET " + lookup + " HTTP/1.0\r\nHost: build.example\r\n\r\n\r\n", "GET",
         lookup.c_str(), "HTTP/1.0", "\r\n"},
        {"plain get", "GET /index.php HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/index.php", "HTTP/1.1",
         ""},
        {"lone LF line ends", "GET /index.php HTTP/1.0\nHost: h\n\n", "GET", "/index.php",
         "HTTP/1.0", ""},
        {"no header lines", "GET /index.php HTTP/1.0\r\n\r\n", "GET", "/index.php", "HTTP/1.0", ""},
        {"post with body start",
         "POST /process.php HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n--boundary", "POST",
         "/process.php", "HTTP/1.1", "--boundary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeadParse parse = parseRequestHead(c.bytes);
        // ASSERT ends this case on a failed parse, since the head fields mean nothing then; the
        // streamed problem text shows why it failed.
        ASSERT_EQ(parse.status, HeadStatus::Complete) << parse.problem;
        EXPECT_EQ(parse.head.method, c.method);
        EXPECT_EQ(parse.head.target, c.target);
        EXPECT_EQ(parse.head.version, c.version);
        // substr(headBytes) is what the head parse left over. For "post with body start" it is
        // exactly "--boundary", even though Content-Length announces 10 bytes; the parser does not
        // wait for the body.
        EXPECT_EQ(c.bytes.substr(parse.headBytes), c.rest);
    }
}

// Header lookup ignores the case of names, so "HOST" finds "Host". Values lose their surrounding
// spaces and tabs, and the length is decimal with leading zeros allowed: "0042" gives 42.
TEST(RequestHead, HeaderValuesAndLength) {
    HeadParse parse = parseRequestHead(
        "POST /process.php HTTP/1.1\r\nHost:  build.example \t\r\ncontent-length: 0042\r\n"
        "Content-Type: multipart/form-data; boundary=x\r\n\r\n");
    ASSERT_EQ(parse.status, HeadStatus::Complete) << parse.problem;
    // ASSERT_NE comes first because the next line dereferences the pointer that header() returns.
    ASSERT_NE(parse.head.header("HOST"), nullptr);
    EXPECT_EQ(*parse.head.header("HOST"), "build.example");
    EXPECT_EQ(parse.head.contentLength, 42u);
    // A header the request lacks comes back as nullptr, not as an empty string.
    EXPECT_EQ(parse.head.header("Cookie"), nullptr);

    // The same length twice is harmless.
    parse = parseRequestHead("POST /p HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n");
    // A repeated Content-Length with the same value is accepted; two different values are
    // Malformed in RefusedHeads.
    ASSERT_EQ(parse.status, HeadStatus::Complete);
    EXPECT_EQ(parse.head.contentLength, 5u);
}

// Every proper prefix of a valid head must be Incomplete, never Malformed, because more bytes may
// still arrive. That includes the empty string and the prefix missing only the final LF.
TEST(RequestHead, IncompleteUntilTheBlankLine) {
    const std::string whole = "GET /index.php HTTP/1.0\r\nHost: h\r\n\r\n";
    // cut stops at size - 1, so the whole string is never tried inside the loop; the check after
    // the loop covers it.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(parseRequestHead(whole.substr(0, cut)).status, HeadStatus::Incomplete);
    }
    EXPECT_EQ(parseRequestHead(whole).status, HeadStatus::Complete);
}

// kMaxRequestHead is an inclusive bound: a head of exactly that many bytes parses, and one byte
// more is TooLarge.
TEST(RequestHead, SizeLimit) {
    const std::string line = "GET /index.php HTTP/1.0\r\n";
    auto headOf = [&](size_t total) {
        // A head of exactly `total` bytes: request line, padding header, blank line.
        std::string padding(total - line.size() - std::string("X: \r\n\r\n").size(), 'a');
        return line + "X: " + padding + "\r\n\r\n";
    };
    EXPECT_EQ(parseRequestHead(headOf(kMaxRequestHead)).status, HeadStatus::Complete);
    EXPECT_EQ(parseRequestHead(headOf(kMaxRequestHead + 1)).status, HeadStatus::TooLarge);
    // A head that never ends is refused as soon as it reaches the limit.
    EXPECT_EQ(parseRequestHead(line + std::string(kMaxRequestHead, 'a')).status,
              HeadStatus::TooLarge);
    // This input is line.size() + (kMaxRequestHead - line.size() - 1) = kMaxRequestHead - 1 bytes
    // with no blank line. It is one byte short of the limit, so the parser still waits.
    EXPECT_EQ(parseRequestHead(line + std::string(kMaxRequestHead - line.size() - 1, 'a')).status,
              HeadStatus::Incomplete);
}

TEST(RequestHead, RefusedHeads) {
    // Two literals are split on purpose. In the control-byte case the split keeps the hex escape
    // \x01 from swallowing the following "d" as another hex digit. The NUL case is built with
    // std::string concatenation because a literal turned into a string ends at its first NUL.
    const std::pair<const char*, std::string> cases[] = {
        {"no version", "GET /index.php\r\n\r\n"},
        {"two spaces", "GET  /index.php HTTP/1.0\r\n\r\n"},
        {"trailing word", "GET /index.php HTTP/1.0 x\r\n\r\n"},
        {"relative target", "GET index.php HTTP/1.0\r\n\r\n"},
        {"absolute URL", "GET https://h/index.php HTTP/1.0\r\n\r\n"},
        {"HTTP/2", "GET /index.php HTTP/2.0\r\n\r\n"},
        {"lower-case version", "GET /index.php http/1.0\r\n\r\n"},
        {"bad method", "G(T /index.php HTTP/1.0\r\n\r\n"},
        {"control byte in target",
         "GET /in\x01"
         "dex.php HTTP/1.0\r\n\r\n"},
        {"non-ASCII target", "GET /\xc3\xa9 HTTP/1.0\r\n\r\n"},
        {"empty request line", "\r\nGET /index.php HTTP/1.0\r\n\r\n"},
        {"stray CR", "GET /index.php HTTP/1.0\r\nHost: a\rb\r\n\r\n"},
        {"NUL", std::string("GET /index.php HTTP/1.0\r\nHost: a") + '\0' + "b\r\n\r\n"},
        {"header without colon", "GET /index.php HTTP/1.0\r\nHost h\r\n\r\n"},
        {"space before colon", "GET /index.php HTTP/1.0\r\nHost : h\r\n\r\n"},
        {"folded header", "GET /index.php HTTP/1.0\r\nX-A: a\r\n  b\r\n\r\n"},
        {"signed length", "POST /process.php HTTP/1.1\r\nContent-Length: +5\r\n\r\n"},
        {"length with junk", "POST /process.php HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"},
        {"empty length", "POST /process.php HTTP/1.1\r\nContent-Length:\r\n\r\n"},
        {"huge length",
         "POST /process.php HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"conflicting lengths",
         "POST /process.php HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
        {"chunked body", "POST /process.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        HeadParse parse = parseRequestHead(bytes);
        // Every refused head is Malformed rather than Incomplete or TooLarge, even though each of
        // these ends with a blank line.
        EXPECT_EQ(parse.status, HeadStatus::Malformed);
        // A refusal always carries a problem text that can be reported back.
        EXPECT_FALSE(parse.problem.empty());
    }
}

TEST(RequestTarget, SplitAndQuery) {
    // splitTarget splits only at the first '?', so the later '?' in "x=1?2" stays in the query.
    RequestTarget target = splitTarget("/status.php?job=ab&x=1?2");
    EXPECT_EQ(target.path, "/status.php");
    EXPECT_EQ(target.query, "job=ab&x=1?2");
    EXPECT_EQ(splitTarget("/index.php").query, "");

    // parseQuery keeps pairs in the order given, allows empty values, and splits each pair at its
    // first '=', so "c=x=y" gives name "c" and value "x=y".
    auto pairs = parseQuery("b=2&a=&c=x=y");
    ASSERT_TRUE(pairs.has_value());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"b", "2"}, {"a", ""}, {"c", "x=y"}};
    EXPECT_EQ(*pairs, expected);
    // An empty query is a valid empty list, not nullopt.
    EXPECT_EQ(parseQuery("")->size(), 0u);

    // Each of these is refused: a pair without '=', an empty name, an empty pair from a doubled,
    // trailing or leading '&', and a repeated name even with the same value.
    for (const char* bad : {"a", "=1", "a=1&&b=2", "a=1&", "a=1&a=1", "a=1&b", "&a=1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseQuery(bad).has_value());
    }
}

// Reads served from a list of pieces; then `end` (0: closed, -1: failure).
BodyReader::ReadFunction pieces(std::deque<std::string> list, long end, size_t* calls = nullptr) {
    // Each call copies at most size bytes from the front piece and drops the piece once drained,
    // so a piece longer than the caller's buffer comes out over several calls. After the last
    // piece, every call returns end. calls counts every call, including those that return end.
    return [list = std::move(list), end, calls](char* buffer, size_t size) mutable -> long {
        if (calls != nullptr) {
            ++*calls;
        }
        if (list.empty()) {
            return end;
        }
        std::string& front = list.front();
        size_t n = std::min(size, front.size());
        std::copy_n(front.data(), n, buffer);
        front.erase(0, n);
        if (front.empty()) {
            list.pop_front();
        }
        return static_cast<long>(n);
    };
}

// BodyReader writes the bytes already read with the head first, then pulls from the read function,
// and stops at exactly length bytes. The trailing "\n\n" past the body is never written.
TEST(BodyReader, TakesExactlyTheAnnouncedBytes) {
    testing::ScratchDir dir;
    const std::string path = dir / "body";
    struct Case {
        const char* name;
        std::string withHead;
        std::deque<std::string> later;
        uint64_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"all with the head, plus the trailing LF LF", "0123456789\n\n", {}, 10, "0123456789"},
        {"head part and reads", "0123", {"45", "6789", "\n\n"}, 10, "0123456789"},
        {"all from reads", "", {std::string(40000, 'x')}, 40000, std::string(40000, 'x')},
        {"empty body", "\r\n", {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // O_TRUNC empties the shared file for each case, so the read-back below shows only this
        // case's bytes.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(fd);
        size_t calls = 0;
        BodyReader reader(c.withHead, pieces(c.later, 0, &calls));
        BodyResult result = reader.copyTo(fd.get(), c.length);
        EXPECT_EQ(result.status, BodyStatus::Complete);
        EXPECT_EQ(result.bytes, c.length);
        // The file holds exactly the expected bytes. For "empty body" with length 0 that means
        // nothing at all, not even the "\r\n" that came with the head.
        EXPECT_EQ(testing::ScratchDir::read(path), c.expected);
    }
}

TEST(BodyReader, EndsEarly) {
    // bytes counts what was received before the reads ended: 3 with the head plus 2 from the read
    // function gives 5. A read returning 0 is reported as PeerClosed.
    BodyReader closed("abc", pieces({"de"}, 0));
    BodyResult result = closed.copyTo(-1, 10);
    EXPECT_EQ(result.status, BodyStatus::PeerClosed);
    EXPECT_EQ(result.bytes, 5u);

    // A read returning -1 is reported as ReadFailed, separate from a close. The 3 bytes received
    // before it are still counted.
    BodyReader failed("", pieces({"abc"}, -1));
    result = failed.copyTo(-1, 10);
    EXPECT_EQ(result.status, BodyStatus::ReadFailed);
    EXPECT_EQ(result.bytes, 3u);

    // A file that cannot take the bytes.
    UniqueFd readOnly(::open("/dev/null", O_RDONLY));
    // /dev/null opened read-only refuses writes, so the write fails with EBADF, and result.error
    // carries that errno.
    BodyReader unwritable("abc", pieces({}, 0));
    result = unwritable.copyTo(readOnly.get(), 3);
    EXPECT_EQ(result.status, BodyStatus::WriteFailed);
    EXPECT_EQ(result.error, EBADF);
}

}  // namespace
}  // namespace keldra::service
