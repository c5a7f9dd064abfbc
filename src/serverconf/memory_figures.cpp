/*
 * Pure text and arithmetic behind the memory ceiling: the system memory read from /proc/meminfo
 * text feeds the ceiling table, and server.conf is split around its maxmemory lines into pieces a
 * caller writes in order or joins.
 */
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
        // A figure of zero or below gives 0; 16,384,000 kB gives 16,000 MB.
        megabytes = kilobytes > 0 ? static_cast<uint64_t>(kilobytes) / 1024 : 0;
    }
    return megabytes;
}

bool isSixtyFourBitMachine(std::string_view machine) {
    return machine == "x86_64" || machine == "64" || machine == "AMD64" || machine == "x64";
}

uint64_t memoryCeilingMb(uint64_t systemMb, std::string_view machine) {
    // 400 MB gives 256 (more than half); 1,500 MB gives 750; 8,000 MB on "x86_64" gives 4,000, but
    // on any other name gives 1,024.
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

std::string maxMemorySetting(uint64_t megabytes) {
    return "maxmemory=" + std::to_string(megabytes) + "\n";
}

std::vector<std::string_view> maxMemoryParts(std::string_view conf, std::string_view setting) {
    std::vector<std::string_view> parts;
    bool replaced = false;
    // The stretch of unchanged lines since the last replaced one.
    size_t keptFrom = 0;
    size_t at = 0;
    // `at` is the offset of the current piece, summed from earlier pieces' sizes; a line longer
    // than the buffer is checked, and may be replaced, piece by piece.
    for (std::string_view line : linePieces(conf, kServerConfLineChars)) {
        if (isMaxMemoryLine(line)) {
            if (at > keptFrom) {
                parts.push_back(conf.substr(keptFrom, at - keptFrom));
            }
            parts.push_back(setting);
            replaced = true;
            // Skips the replaced piece: "a\nmaxmemory=512\nb\n" yields "a\n", the setting and
            // "b\n".
            keptFrom = at + line.size();
        }
        at += line.size();
    }
    if (!replaced) {
        return {};
    }
    if (conf.size() > keptFrom) {
        parts.push_back(conf.substr(keptFrom));
    }
    return parts;
}

std::optional<std::string> withMaxMemory(std::string_view conf, uint64_t megabytes) {
    const std::string setting = maxMemorySetting(megabytes);
    std::vector<std::string_view> parts = maxMemoryParts(conf, setting);
    if (parts.empty()) {
        return std::nullopt;
    }
    std::string result;
    for (std::string_view part : parts) {
        result += part;
    }
    return result;
}

}  // namespace keldra
