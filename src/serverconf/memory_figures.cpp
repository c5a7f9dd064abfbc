#include "serverconf/memory_figures.h"

#include "util/text_file.h"
#include "util/numbers.h"

namespace keldra {

uint64_t memTotalMb(std::string_view meminfo) {
    uint64_t megabytes = 0;
    for (std::string_view line : linePieces(meminfo, kMeminfoLineChars)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !line.starts_with("MemTotal")) {
            continue;
        }
        int64_t kilobytes = leadingInteger(line.substr(colon + 1));
        megabytes = kilobytes > 0 ? static_cast<uint64_t>(kilobytes) / 1024 : 0;
    }
    return megabytes;
}

bool isSixtyFourBitMachine(std::string_view machine) {
    return machine == "x86_64" || machine == "64" || machine == "AMD64" || machine == "x64";
}

uint64_t memoryCeilingMb(uint64_t systemMb, std::string_view machine) {
    if (systemMb <= 512) {
        return 256;
    }
    if (isSixtyFourBitMachine(machine) || systemMb <= 2048) {
        return systemMb / 2;
    }
    return 1024;
}

bool isMaxMemoryLine(std::string_view line) {
    return line.find("maxmemory") != std::string_view::npos &&
           line.find('#') == std::string_view::npos &&
           line.find("compute.maxmemory") == std::string_view::npos;
}

std::optional<std::string> withMaxMemory(std::string_view conf, uint64_t megabytes) {
    std::string result;
    bool replaced = false;
    std::string setting = "maxmemory=" + std::to_string(megabytes) + "\n";
    // The new text is the old one with a line or two changed: taking room
    // for it at once keeps it from being moved as it grows.
    result.reserve(conf.size() + setting.size());
    for (std::string_view line : linePieces(conf, kServerConfLineChars)) {
        if (isMaxMemoryLine(line)) {
            result += setting;
            replaced = true;
        } else {
            result += line;
        }
    }
    if (!replaced) {
        return std::nullopt;
    }
    return result;
}

}  // namespace keldra
