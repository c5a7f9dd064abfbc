// /proc/meminfo's MemTotal: the last MemTotal line counts, so a line added
// at the end decides the figure whatever came before.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "serverconf/memory_figures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    uint64_t megabytes = keldra::memTotalMb(text);
    // The figure is a count of kB (at most a 64-bit signed value) / 1024.
    FUZZ_CHECK(megabytes <= static_cast<uint64_t>(INT64_MAX) / 1024);
    if (text.find("MemTotal") == std::string_view::npos) {
        FUZZ_CHECK(megabytes == 0);
    }
    std::string extended = std::string(text) + "\nMemTotal:       16337348 kB\n";
    FUZZ_CHECK(keldra::memTotalMb(extended) == 16337348 / 1024);
    // The ceiling never exceeds half the memory above the 512 MB floor.
    uint64_t ceiling = keldra::memoryCeilingMb(megabytes, "x86_64");
    FUZZ_CHECK(ceiling == 256 || ceiling <= megabytes / 2);
    return 0;
}
