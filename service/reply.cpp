/*
 * Builds replies from fixed text: page bodies wrap escaped content in one HTML document, and each
 * head is a literal status line followed by header lines in a set order. Content-Length is always
 * taken from the body actually built.
 */
#include "service/reply.h"

namespace keldra::service {
namespace {

// The head ends with the blank line, so the body follows it directly; the length is the byte count
// of the html that pageReply passes in.
std::string pageHeaders(std::string_view statusLine, size_t length) {
    std::string head(statusLine);
    head += "Content-Type: text/html; charset=us-ascii\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

}  // namespace

// Only these four characters change; every other byte, including bytes outside ASCII, is copied as
// is, so "a<b" becomes "a&lt;b".
std::string htmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string htmlDocument(std::string_view content) {
    std::string page =
        "<html>\n<head><title>Keldra kernel module build service</title></head>\n<body>\n";
    page += content;
    page += "</body>\n</html>\n";
    return page;
}

Reply pageReply(std::string_view statusLine, int status, std::string_view html) {
    Reply reply;
    reply.status = status;
    reply.head = pageHeaders(statusLine, html.size());
    reply.body = html;
    return reply;
}

// The location goes into the Location line as given and into the page only in escaped form; the
// body is built first so its length can be written into the head.
Reply redirectReply(std::string_view location) {
    std::string body = htmlDocument("<p>The answer is at <a href=\"" + htmlEscape(location) +
                                    "\">" + htmlEscape(location) + "</a>.</p>\n");
    Reply reply;
    reply.status = 302;
    reply.head = std::string(kStatusFound) + "Location: " + std::string(location) + "\r\n" +
                 "Content-Type: text/html; charset=us-ascii\r\n" +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                 "Connection: close\r\n\r\n";
    reply.body = std::move(body);
    return reply;
}

// The reason is escaped before it goes into the page, so text that quotes client input cannot add
// markup.
Reply badRequestReply(std::string_view why) {
    return pageReply(kStatusBadRequest, 400,
                     htmlDocument("<h1>Bad request</h1>\n<p>" + htmlEscape(why) + "</p>\n"));
}

Reply notFoundReply(std::string_view why) {
    return pageReply(kStatusNotFound, 404,
                     htmlDocument("<h1>Not found</h1>\n<p>" + htmlEscape(why) + "</p>\n"));
}

// The file name is written into Content-Disposition as given, without quotes, and `size` must be
// the count of bytes that follow the head.
std::string attachmentHead(std::string_view fileName, uint64_t size) {
    std::string head(kStatusOk);
    head += "Content-Disposition: attachment; filename=" + std::string(fileName) + "\r\n";
    head += "Content-Length: " + std::to_string(size) + "\r\n";
    head += "Content-Type: application/octet-stream\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

}  // namespace keldra::service
