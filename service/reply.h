// A reply as the server sends it, byte for byte, and the formatting of the
// well-formed replies. The client compares status lines exactly and looks
// for header lines in a fixed order, so every reply is built here from
// literal text rather than by a general HTTP writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/handles.h"

namespace keldra::service {

inline constexpr std::string_view kStatusOk = "HTTP/1.1 200 OK\r\n";
inline constexpr std::string_view kStatusFound = "HTTP/1.1 302 Found\r\n";
inline constexpr std::string_view kStatusBadRequest = "HTTP/1.1 400 Bad Request\r\n";
inline constexpr std::string_view kStatusNotFound = "HTTP/1.1 404 Not Found\r\n";

// What a request asked for, as far as replies (and faults) care.
enum class RequestKind {
    Index,     // GET /index.php
    Lookup,    // GET /cache-module.php?...
    Upload,    // POST /process.php
    Status,    // GET /status.php?job=...
    Download,  // GET /download.php?job=...
    Other,     // anything else, including requests that could not be parsed
};

struct Reply {
    bool send = true;  // false: the connection broke, nothing is sent
    int status = 0;    // the code shown in the log
    std::string head;  // status line and header lines up to the blank line, included
    std::string body;  // bytes that follow the head
    // Then `fileBytes` bytes read from `file`, if open.
    UniqueFd file;
    uint64_t fileBytes = 0;
    // Then `repeat` over and over, cut at `repeatBytes` bytes.
    std::string repeat;
    uint64_t repeatBytes = 0;
    // End with a TLS close alert (false: just close the connection).
    bool closeAlert = true;
    // Fault pacing: the first `trickleBytes` bytes go out one at a time,
    // `trickleMilliseconds` apart. With `holdSilent` nothing follows them:
    // the connection is held open without a word until the client leaves.
    uint64_t trickleBytes = 0;
    int trickleMilliseconds = 0;
    bool holdSilent = false;
    // What the log line adds after the usual fields (a cache hit, a job id).
    std::string note;

    // Every byte the reply sends.
    uint64_t size() const { return head.size() + body.size() + fileBytes + repeatBytes; }
};

// Text with <, >, & and " written as HTML entities.
std::string htmlEscape(std::string_view text);

// A complete HTML document titled after the service around `content`.
std::string htmlDocument(std::string_view content);

// A reply carrying an HTML page: `statusLine` (with its CR LF), then
// Content-Type, Content-Length and Connection: close.
Reply pageReply(std::string_view statusLine, int status, std::string_view html);

// A 302 forward to `location`; the Location line comes first, so other
// header lines always follow it.
Reply redirectReply(std::string_view location);

// 400 and 404 replies with a short page saying `why` (plain text).
Reply badRequestReply(std::string_view why);
Reply notFoundReply(std::string_view why);

// The head of a module attachment, in the order the client reads it:
// Content-Disposition with the file name, then Content-Length, then the
// other header lines.
std::string attachmentHead(std::string_view fileName, uint64_t size);

}  // namespace keldra::service
