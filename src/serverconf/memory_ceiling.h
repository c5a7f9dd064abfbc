// The server's memory ceiling, the "maxmemory" line of "conf/server.conf".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keldra {

// 1 = saved, 0 = refused or failed (the reason is printed).
int setServerMaxMemory(const char* value);

uint64_t parseMemoryValue(std::string_view value);  // megabytes, 0 on refusal
uint64_t getSystemMemoryMb();                       // 0 when unknown
uint64_t maxAllowedMemoryMb();
int saveHeapSize(uint64_t megabytes);  // 0 saved, 1..4 failures

}  // namespace keldra
