/*
 * Decides whether a port shows as a local address in "netstat -anp" output, line by line: headers
 * and blank lines are skipped, the UNIX socket heading ends the scan with 0, and on socket lines
 * the number after the last colon of the fourth space-separated field is compared, the first match
 * giving 1.
 */
#include "serverconf/netstat_scan.h"

#include <string>

#include "core/console.h"
#include "util/numbers.h"
#include "util/text_file.h"

namespace keldra {
namespace {

constexpr size_t kNetstatFieldCount = 7;
constexpr size_t kLocalAddressField = 3;

enum class LineVerdict { Next, InUse, Stop };

LineVerdict scanLine(std::string_view piece, int port) {
    // Only the text before a newline is kept, so a piece's line end never reaches the fields.
    std::string line(piece.substr(0, piece.find('\n')));
    debugPrint("netstat: %s", line.c_str());
    if (line.find("Active UNIX domain sockets") != std::string::npos) {
        debugPrint("Found end of relevant info, exiting loop");
        return LineVerdict::Stop;
    }
    if (line.find("Active Internet connections") != std::string::npos ||
        line.find("Proto Recv-Q Send-Q") != std::string::npos) {
        debugPrint("Skipping header line");
        return LineVerdict::Next;
    }
    std::vector<std::string_view> fields = netstatFields(line);
    if (fields.empty()) {
        // An empty line is no end of the listing: a process name can hold
        // line ends of its own, and the socket lines after it still count.
        debugPrint("Skipping empty line");
        return LineVerdict::Next;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string field(fields[i]);
        debugPrint(i == 0 ? "start token=%s" : "token = %s", field.c_str());
    }
    int localPort = 0;
    // A line with four or fewer fields, such as a wrapped process name, leaves localPort 0 and
    // never matches.
    if (fields.size() > kLocalAddressField) {
        std::string_view address = fields[kLocalAddressField];
        if (address.find(':') == std::string_view::npos) {
            debugPrint("failed to get port from value");
        } else {
            localPort = addressPort(address);
            debugPrint("grabbed port: %d", localPort);
        }
    }
    // Requiring a positive port keeps an address ending in "*" from matching a requested port of
    // 0.
    if (localPort > 0 && localPort == port) {
        debugPrint("Found matching port. port is in use");
        return LineVerdict::InUse;
    }
    return LineVerdict::Next;
}

}  // namespace

std::vector<std::string_view> netstatFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    // After seven fields the rest of the line is dropped, so a process name with spaces is not
    // split further.
    while (fields.size() < kNetstatFieldCount) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) {
            break;
        }
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

int addressPort(std::string_view address) {
    // The last colon, so IPv6 addresses such as ":::8080" still yield their port.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return 0;
    }
    return leadingInt(address.substr(colon + 1));
}

int scanNetstatOutput(std::string_view output, int port) {
    for (std::string_view piece : linePieces(output, kNetstatLineChars)) {
        switch (scanLine(piece, port)) {
        case LineVerdict::InUse:
            return 1;
        case LineVerdict::Stop:
            return 0;
        case LineVerdict::Next:
            break;
        }
    }
    debugPrint("Line has no data, aborting");
    return 0;
}

}  // namespace keldra
