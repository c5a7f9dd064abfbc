// The request side of the build service's HTTP: the request head (request
// line and header lines), the target's path and query, and the body that a
// Content-Length announces. Parsing is pure; the body reader takes its bytes
// from a function, so tests feed it from memory and the server from TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldra::service {

// `text` without the blanks and tabs at either end.
std::string_view trimBlanks(std::string_view text);
// Whether two header names or tokens are equal, ASCII case aside.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The most bytes a request line and its header lines may take together.
inline constexpr size_t kMaxRequestHead = 16 * 1024;

struct RequestHead {
    std::string method;   // "GET", "POST", ...
    std::string target;   // as sent: "/cache-module.php?md5=..."
    std::string version;  // "HTTP/1.0" or "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // name as sent, trimmed value
    // The declared body length; none when the request has no Content-Length.
    std::optional<uint64_t> contentLength;

    // The value of the first header called `name` (any case), or none.
    const std::string* header(std::string_view name) const;
};

enum class HeadStatus {
    Incomplete,  // no blank line yet: read more
    Complete,    // `head` and `headBytes` are set
    TooLarge,    // no blank line within the limit
    Malformed,   // `problem` says what is wrong
};

struct HeadParse {
    HeadStatus status = HeadStatus::Incomplete;
    RequestHead head;
    size_t headBytes = 0;  // bytes of `received` up to and including the blank line
    std::string problem;
};

// Parses the request head at the start of `received`. Lines end in CR LF or
// in a lone LF; the head ends at the first empty line. Whatever follows it
// (the body, or the stray CR LF some clients add after a GET's blank line)
// is left to the caller.
HeadParse parseRequestHead(std::string_view received, size_t limit = kMaxRequestHead);

// A request target cut at its first '?'.
struct RequestTarget {
    std::string path;
    std::string query;  // without the '?'; empty when there is none
};
RequestTarget splitTarget(std::string_view target);

// The "key=value" pairs of a query joined by '&', in their order. None when
// a pair has no '=' or an empty key, or a key occurs twice: such a query is
// ambiguous and refused rather than guessed at. Values are taken as sent
// (no percent decoding): every value this service accepts is plain.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query);

// How reading a body ended.
enum class BodyStatus {
    Complete,     // all the announced bytes arrived (and were written)
    PeerClosed,   // the connection ended before the last byte
    ReadFailed,   // a read failed or timed out
    WriteFailed,  // the file could not take the bytes (errno in `error`)
};

struct BodyResult {
    BodyStatus status = BodyStatus::ReadFailed;
    uint64_t bytes = 0;  // body bytes received
    int error = 0;
};

// Reads the body that follows a request head: first the bytes that arrived
// together with the head, then more from `read`. `read` fills at most `size`
// bytes and returns how many it gave, 0 when the peer closed the
// connection, or -1 on a failure or time-out.
class BodyReader {
public:
    using ReadFunction = std::function<long(char* buffer, size_t size)>;

    BodyReader(std::string_view alreadyReceived, ReadFunction read);

    // Reads exactly `length` bytes and writes them to `fd`, or drops them
    // when `fd` is negative.
    BodyResult copyTo(int fd, uint64_t length);

    // Reads at most `size` bytes (at least one): first those that came with
    // the head, then from the connection. Returns how many, 0 when the peer
    // closed the connection, -1 on a failure or time-out.
    long readSome(char* buffer, size_t size);

private:
    std::string pending_;
    ReadFunction read_;
};

}  // namespace keldra::service
