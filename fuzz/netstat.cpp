// The socket listing of "netstat -anp". The first two input bytes choose the
// port asked about; the rest is the listing. The fields of a line are its
// space-separated words in order; a socket line for the port put in front
// of any listing is found.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "serverconf/netstat_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    int port = (data[0] << 8 | data[1]) % 65535 + 1;
    std::string_view listing(reinterpret_cast<const char*>(data + 2), size - 2);

    int inUse = keldra::scanNetstatOutput(listing, port);
    FUZZ_CHECK(inUse == 0 || inUse == 1);

    std::string_view line = listing.substr(0, listing.find('\n'));
    auto fields = keldra::netstatFields(line);
    FUZZ_CHECK(fields.size() <= 7);
    size_t at = 0;
    for (std::string_view field : fields) {
        FUZZ_CHECK(!field.empty() && field.find(' ') == std::string_view::npos);
        size_t found = line.find(field, at);
        FUZZ_CHECK(found != std::string_view::npos);
        FUZZ_CHECK(line.substr(at, found - at).find_first_not_of(' ') == std::string_view::npos);
        at = found + field.size();
    }
    if (fields.size() < 7) {
        FUZZ_CHECK(line.substr(at).find_first_not_of(' ') == std::string_view::npos);
    }

    std::string known = "tcp        0      0 0.0.0.0:" + std::to_string(port) +
                        "            0.0.0.0:*               LISTEN      812/sshd: /usr/sbin\n";
    FUZZ_CHECK(keldra::scanNetstatOutput(known + std::string(listing), port) == 1);
    FUZZ_CHECK(keldra::addressPort("::ffff:127.0.0.1:" + std::to_string(port)) == port);
    return 0;
}
