// --set-max-mem values: a number with a g, m or k unit, in MB. Without a
// unit the value is refused; an accepted amount, written back in MB, reads
// as the same amount.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "serverconf/memory_ceiling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    uint64_t megabytes = keldra::parseMemoryValue(value);
    if (value.find_first_of("gGmMkK") == std::string_view::npos) {
        FUZZ_CHECK(megabytes == 0);
        return 0;
    }
    if (megabytes == 0 || megabytes >= (uint64_t{1} << 44)) {
        return 0;
    }
    std::string number = std::to_string(megabytes);
    FUZZ_CHECK(keldra::parseMemoryValue(number + "m") == megabytes);
    FUZZ_CHECK(keldra::parseMemoryValue(number + "M") == megabytes);
    FUZZ_CHECK(keldra::parseMemoryValue(number + "0k") == megabytes * 10 / 1024);
    return 0;
}
