// The service's log: one line per event on standard error or appended to a
// file, each starting with the UTC time. Lines from concurrent connections
// never interleave. Texts that come from clients are cut to a bounded length
// and their control bytes shown as escapes, so a client cannot forge lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "util/handles.h"

namespace keldra::service {

// One served (or refused) request.
struct RequestRecord {
    std::string peer;         // "address:port"
    std::string subject;      // the client certificate's subject; empty: none
    std::string requestLine;  // method and target as sent; empty when none arrived
    int status = 0;           // 0: no reply was sent
    uint64_t bytesSent = 0;
    int64_t milliseconds = 0;
    std::string note;  // extra detail: cache hit or miss, job id, failure
};

// `text` cut to `limit` bytes with control bytes, non-ASCII bytes and
// double quotes written as \xNN and backslashes doubled.
std::string logSafe(std::string_view text, size_t limit = 512);

// "2024-05-01T12:00:00.123Z" for a time in milliseconds since the epoch.
std::string utcTimestamp(int64_t millisecondsSinceEpoch);

// The log line of a request, without the time stamp and line end:
// <peer> "<subject>" "<request line>" <status> <bytes> <ms>ms[ <note>]
std::string formatRequestRecord(const RequestRecord& record);

class ServiceLog {
public:
    // Logs to standard error.
    ServiceLog();
    ~ServiceLog();
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    // Appends to `path` from now on; false with errno set when it cannot be
    // opened.
    bool openFile(const std::string& path);

    // Writes "<time> <text>\n" in one piece.
    void line(std::string_view text);
    void request(const RequestRecord& record);

private:
    std::mutex mutex_;
    UniqueFile file_;  // empty: standard error
};

}  // namespace keldra::service
