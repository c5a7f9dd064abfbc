/*
 * Formats and writes the service's log lines. logSafe escapes and cuts client text,
 * formatRequestRecord turns a record into one line of space-separated fields, and line prefixes a
 * UTC millisecond time. Writes and the switch to a file in openFile share one mutex, so a line
 * goes whole to whichever target is current.
 */
#include "service/service_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace keldra::service {

std::string logSafe(std::string_view text, size_t limit) {
    std::string safe;
    bool cut = text.size() > limit;
    for (char c : text.substr(0, limit)) {
        auto byte = static_cast<unsigned char>(c);
        // Doubling backslashes keeps a client's literal "\x" apart from an escape. A newline (byte
        // 10) becomes \x0a: the high and low nibbles pick the two hex digits.
        if (c == '\\') {
            safe += "\\\\";
        } else if (byte < ' ' || byte >= 0x7f || c == '"') {
            static const char kDigits[] = "0123456789abcdef";
            safe += "\\x";
            safe += kDigits[byte >> 4];
            safe += kDigits[byte & 0x0f];
        } else {
            safe += c;
        }
    }
    // "..." marks only that the input was longer than `limit`. Escapes can still make the output
    // longer than `limit`.
    if (cut) {
        safe += "...";
    }
    return safe;
}

std::string utcTimestamp(int64_t millisecondsSinceEpoch) {
    time_t seconds = static_cast<time_t>(millisecondsSinceEpoch / 1000);
    struct tm utc {};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    // The fraction is the remainder of the millisecond count: 1714564800123 gives ".123".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millisecondsSinceEpoch % 1000));
    return text;
}

std::string formatRequestRecord(const RequestRecord& record) {
    std::string text = record.peer;
    text += " \"" + (record.subject.empty() ? std::string("-") : logSafe(record.subject)) + "\"";
    text += " \"" + (record.requestLine.empty() ? std::string("-") : logSafe(record.requestLine)) +
            "\"";
    text += " " + (record.status == 0 ? std::string("-") : std::to_string(record.status));
    text += " " + std::to_string(record.bytesSent);
    text += " " + std::to_string(record.milliseconds) + "ms";
    if (!record.note.empty()) {
        text += " " + logSafe(record.note, 1024);
    }
    return text;
}

ServiceLog::ServiceLog() = default;

ServiceLog::~ServiceLog() = default;

bool ServiceLog::openFile(const std::string& path) {
    // Opening with open() first sets close-on-exec and the 0640 mode, which fdopen's mode string
    // cannot.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        return false;
    }
    UniqueFile file(::fdopen(fd, "a"));
    if (!file) {
        ::close(fd);
        return false;
    }
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    return true;
}

void ServiceLog::line(std::string_view text) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The line is built before locking, so only the write and flush are serialized.
    std::string full =
        utcTimestamp(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    full += ' ';
    full += text;
    full += '\n';
    std::lock_guard lock(mutex_);
    FILE* out = file_ ? file_.get() : stderr;
    std::fwrite(full.data(), 1, full.size(), out);
    std::fflush(out);
}

void ServiceLog::request(const RequestRecord& record) { line(formatRequestRecord(record)); }

}  // namespace keldra::service
