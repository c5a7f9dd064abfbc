// The status comments of the build service's pages: each marker's value is
// read up to " -->" or its line's end, and reads back the same when written
// into a comment of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kmod/build_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view page(reinterpret_cast<const char*>(data), size);
    std::string_view text = page.substr(0, page.find('\0'));
    for (std::string_view marker : {keldra::kStatusMarker, keldra::kPercentMarker,
                                    keldra::kAverageTimeMarker, keldra::kUrlMarker}) {
        auto value = keldra::extractReplyComment(page, marker);
        FUZZ_CHECK(value.has_value() == (text.find(marker) != std::string_view::npos));
        if (!value) {
            continue;
        }
        FUZZ_CHECK(value->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        FUZZ_CHECK(value->find(" -->") == std::string::npos);
        FUZZ_CHECK(text.find(*value) != std::string_view::npos);
        // Written into a page of its own, the value reads back unchanged.
        std::string written = "<html>\n" + std::string(marker) + *value + " -->\r\n</html>\n";
        FUZZ_CHECK(keldra::extractReplyComment(written, marker) == *value);
        FUZZ_CHECK(keldra::extractReplyComment(std::string(marker) + *value, marker) == *value);
    }
    return 0;
}
