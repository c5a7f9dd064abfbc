/*
 * Parses an HTTP/1.x request head from a byte buffer and reads the body its Content-Length
 * announces. parseRequestHead cuts the buffer into LF-ended lines within a limit. It hands the
 * first line to parseRequestLine and each later one to parseHeaderLine; both fill one RequestHead
 * and store the first problem found, which malformed turns into the result. splitTarget and
 * parseQuery then cut the target into a path and unique key=value pairs. BodyReader keeps its own
 * copy of the bytes that arrived with the head, serves those first, and only then calls its read
 * function, so no byte is delivered twice.
 */
#include "service/http_request.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "util/numbers.h"

namespace keldra::service {
namespace {

// RFC 9110 token characters: what method and header names are made of.
bool isTokenChar(char c) {
    // ASCII letters and digits are tested by range, so the answer does not depend on the locale.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    // An empty text is refused, so a request line starting with a space, or a header line starting
    // with ':', fails here.
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Visible ASCII only: no spaces, no control bytes, nothing above 0x7e.
bool isVisible(std::string_view text) {
    // char may be signed: bytes from 0x80 up then compare as negative and fail the lower bound,
    // just as the space and control bytes do.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// A header value may hold spaces and tabs between visible characters, and
// bytes above 0x7f (obsolete text), but no other control bytes.
bool isFieldValue(std::string_view text) {
    // DEL (0x7f) passes the per-byte test because it is above ' ', hence the separate search for
    // it.
    return std::all_of(text.begin(), text.end(),
                       [](char c) {
                           // The cast makes bytes above 0x7f compare as large, so they pass; as
                           // signed char they would be negative and fail.
                           auto byte = static_cast<unsigned char>(c);
                           return byte == '\t' || byte >= ' ';
                       }) &&
           text.find('\x7f') == std::string_view::npos;
}

// Starts from a fresh result, so nothing parsed before the failure (method, headers, length)
// reaches the caller, only the status and the problem text.
HeadParse malformed(std::string problem) {
    HeadParse parse;
    parse.status = HeadStatus::Malformed;
    parse.problem = std::move(problem);
    return parse;
}

// Keeps at most 80 characters and turns every byte outside space..0x7e into '?', so a problem
// message never carries control bytes or long client text into the log.
std::string printable(std::string_view text) {
    std::string shown;
    for (char c : text.substr(0, 80)) {
        shown += (c >= ' ' && c < 0x7f) ? c : '?';
    }
    return shown;
}

// Splits the request line into its three parts.
bool parseRequestLine(std::string_view line, RequestHead& head, std::string& problem) {
    // Two single spaces are required: for "GET /a HTTP/1.1" first is 3 and second is 6. Any
    // further space, a doubled one included, makes the third search succeed and the line is
    // refused.
    size_t first = line.find(' ');
    // When there is no first space, second stays npos, so no search starts at npos + 1, which
    // would wrap to 0.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        problem = "request line is not <method> <target> <version>: " + printable(line);
        return false;
    }
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (!isToken(method)) {
        problem = "bad method: " + printable(method);
        return false;
    }
    // Only targets starting with '/' are taken; "*" and absolute URLs fail here.
    if (target.empty() || target.front() != '/' || !isVisible(target)) {
        problem = "bad request target: " + printable(target);
        return false;
    }
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        problem = "unsupported protocol version: " + printable(version);
        return false;
    }
    head.method = method;
    head.target = target;
    head.version = version;
    return true;
}

bool parseHeaderLine(std::string_view line, RequestHead& head, std::string& problem) {
    // line is never empty here, because parseRequestHead ends the head at an empty line before
    // calling this, so front() is valid. A leading blank would continue the previous header, and
    // that is refused rather than joined.
    if (line.front() == ' ' || line.front() == '\t') {
        problem = "folded header line";
        return false;
    }
    size_t colon = line.find(':');
    // A blank before the colon ("Host : x") puts it in the name, which then fails the token test.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        problem = "bad header line: " + printable(line);
        return false;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isFieldValue(value)) {
        problem = "control bytes in header " + std::string(name);
        return false;
    }
    if (equalsIgnoringCase(name, "Content-Length")) {
        auto length = keldra::exactDecimal(value);
        if (!length) {
            problem = "bad Content-Length: " + printable(value);
            return false;
        }
        // Repeated Content-Length headers pass only when they agree: 10 and 10 is taken, while 10
        // and 12 leaves where the body ends undecided and is refused.
        if (head.contentLength && *head.contentLength != *length) {
            problem = "conflicting Content-Length headers";
            return false;
        }
        head.contentLength = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        // Only bodies of an announced length are taken; a chunked body
        // would otherwise be misread as the next request's bytes.
        problem = "Transfer-Encoding is not supported";
        return false;
    }
    // Every accepted header, Content-Length included, is kept in arrival order with its trimmed
    // value, for RequestHead::header to find.
    head.headers.emplace_back(std::string(name), std::string(value));
    return true;
}

}  // namespace

// A text of blanks only gives an empty view; " \ta b " gives "a b", keeping the inner blank.
std::string_view trimBlanks(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Only A-Z are folded; every other byte, those above 0x7f included, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// A linear scan in which the first match wins. The pointer stays valid only while `headers` is not
// changed.
const std::string* RequestHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

HeadParse parseRequestHead(std::string_view received, size_t limit) {
    HeadParse parse;
    size_t offset = 0;
    bool sawRequestLine = false;
    for (;;) {
        size_t newline = received.find('\n', offset);
        // A line ending past `limit` bytes counts as missing. With the limit 16384, 20000 bytes
        // without a blank line give TooLarge; 500 bytes without one yet give Incomplete, so the
        // caller reads more.
        if (newline == std::string_view::npos || newline + 1 > limit) {
            // No complete head within the limit, or not yet.
            parse.status = received.size() >= limit ? HeadStatus::TooLarge : HeadStatus::Incomplete;
            return parse;
        }
        std::string_view line = received.substr(offset, newline - offset);
        // A CR is stripped only directly before the LF, so both CR LF and a lone LF end a line.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        offset = newline + 1;
        // Any CR still present is inside the line. That CR, or a NUL anywhere, makes the whole
        // head malformed rather than being split on or kept.
        if (line.find('\r') != std::string_view::npos ||
            line.find('\0') != std::string_view::npos) {
            return malformed("stray CR or NUL in the request head");
        }
        if (!sawRequestLine) {
            // An empty first line is refused, not skipped, so a CR LF before the request line is
            // an error.
            if (line.empty()) {
                return malformed("empty request line");
            }
            if (!parseRequestLine(line, parse.head, parse.problem)) {
                return malformed(parse.problem);
            }
            sawRequestLine = true;
            continue;
        }
        if (line.empty()) {
            parse.status = HeadStatus::Complete;
            // The offset is just past the blank line's LF: "GET / HTTP/1.1\r\n\r\n" gives 18, and
            // any body starts there.
            parse.headBytes = offset;
            return parse;
        }
        if (!parseHeaderLine(line, parse.head, parse.problem)) {
            return malformed(parse.problem);
        }
    }
}

RequestTarget splitTarget(std::string_view target) {
    // Only the first '?' cuts: "/a?b?c" gives the path "/a" and the query "b?c".
    size_t mark = target.find('?');
    if (mark == std::string_view::npos) {
        return {std::string(target), {}};
    }
    return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string, std::less<>> seen;
    // An empty query is an empty list, not a refusal; "&" alone still fails, since its first pair
    // has no '='.
    if (query.empty()) {
        return pairs;
    }
    for (;;) {
        size_t end = query.find('&');
        std::string_view pair = query.substr(0, end);
        size_t equals = pair.find('=');
        // "a" and "=1" are refused, while "a=" is taken with an empty value.
        if (equals == std::string_view::npos || equals == 0) {
            return std::nullopt;
        }
        std::string key(pair.substr(0, equals));
        // A repeated key, as in "md5=x&md5=y", refuses the whole query.
        if (!seen.insert(key).second) {
            return std::nullopt;
        }
        pairs.emplace_back(std::move(key), std::string(pair.substr(equals + 1)));
        if (end == std::string_view::npos) {
            return pairs;
        }
        // A trailing '&' leaves an empty rest whose pair has no '=', so "a=1&" is refused.
        query.remove_prefix(end + 1);
    }
}

BodyReader::BodyReader(std::string_view alreadyReceived, ReadFunction read)
    : pending_(alreadyReceived), read_(std::move(read)) {}

long BodyReader::readSome(char* buffer, size_t size) {
    // A zero size gives -1 (a failure) rather than 0, which callers would take as a closed peer.
    if (size == 0) {
        return -1;
    }
    if (!pending_.empty()) {
        // Pending bytes are served first, even when fewer than `size`; the read function is called
        // only once none are left.
        size_t take = std::min(size, pending_.size());
        std::copy_n(pending_.data(), take, buffer);
        pending_.erase(0, take);
        return static_cast<long>(take);
    }
    return read_(buffer, size);
}

BodyResult BodyReader::copyTo(int fd, uint64_t length) {
    BodyResult result;
    auto deliver = [&](const char* data, size_t size) {
        // A negative fd skips the loop and reports success, so the body is read and dropped.
        while (fd >= 0 && size > 0) {
            ssize_t written = ::write(fd, data, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                // A write of 0 bytes is recorded as ENOSPC, so WriteFailed never comes with an
                // error of 0.
                result.error = written < 0 ? errno : ENOSPC;
                return false;
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    };

    // Only up to `length` of the pending bytes count: with 100 pending and a length of 60, 60 are
    // written and 40 stay for readSome.
    size_t fromPending = static_cast<size_t>(std::min<uint64_t>(pending_.size(), length));
    if (!deliver(pending_.data(), fromPending)) {
        result.status = BodyStatus::WriteFailed;
        return result;
    }
    pending_.erase(0, fromPending);
    result.bytes = fromPending;

    char buffer[16384];
    while (result.bytes < length) {
        // Each read asks for no more than what is left of the body, e.g. 16384 and then 1000 for a
        // length of 17384 with nothing pending, so bytes after the body stay unread.
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - result.bytes));
        long got = read_(buffer, want);
        // On a close or a failure, result.bytes still holds how much arrived and was written
        // before it.
        if (got == 0) {
            result.status = BodyStatus::PeerClosed;
            return result;
        }
        if (got < 0) {
            result.status = BodyStatus::ReadFailed;
            return result;
        }
        if (!deliver(buffer, static_cast<size_t>(got))) {
            result.status = BodyStatus::WriteFailed;
            return result;
        }
        result.bytes += static_cast<uint64_t>(got);
    }
    result.status = BodyStatus::Complete;
    return result;
}

}  // namespace keldra::service
