// The figures behind the server's memory ceiling: the system memory from
// /proc/meminfo, the ceiling table and the "maxmemory" line of server.conf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra {

inline constexpr uint64_t kMinServerMemoryMb = 256;
inline constexpr uint64_t kBytesPerMb = 1024 * 1024;
// /proc/meminfo is read through a 2,048-byte line buffer.
inline constexpr size_t kMeminfoLineChars = 2047;
// server.conf is copied through an 8,096-byte line buffer.
inline constexpr size_t kServerConfLineChars = 8095;

// MemTotal of a /proc/meminfo text in MB (its kB figure / 1,024, rounded
// down); the last MemTotal line counts; 0 when there is none.
uint64_t memTotalMb(std::string_view meminfo);

// True for the hardware names of 64-bit machines: "x86_64", "64", "AMD64", "x64".
bool isSixtyFourBitMachine(std::string_view machine);

// The most memory the server may be given, from the system memory in MB
// and the machine's hardware name.
uint64_t memoryCeilingMb(uint64_t systemMb, std::string_view machine);

// True for a line that holds the server's own memory setting: it contains
// "maxmemory", no "#" and not "compute.maxmemory".
bool isMaxMemoryLine(std::string_view line);

// The line that sets the server's memory: "maxmemory=<mb>\n".
std::string maxMemorySetting(uint64_t megabytes);

// server.conf with every maxmemory line replaced by `setting` and every other
// line unchanged, as the pieces to write in order: stretches of `conf` and
// `setting` itself (views into both, nothing copied); empty when no line
// qualifies.
std::vector<std::string_view> maxMemoryParts(std::string_view conf, std::string_view setting);

// The same text joined, with the setting for `megabytes`; none when no line
// qualifies.
std::optional<std::string> withMaxMemory(std::string_view conf, uint64_t megabytes);

}  // namespace keldra
