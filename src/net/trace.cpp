/*
 * Formats each trace line into a fixed buffer and hands it to the one installed receiver, or drops
 * it.
 */
#include "net/trace.h"

#include <cstdarg>
#include <cstdio>

namespace keldra::net {
namespace {

TraceFunction gTrace = nullptr;

}  // namespace

void setTraceFunction(TraceFunction function) { gTrace = function; }

void trace(const char* format, ...) {
    if (gTrace == nullptr) {
        return;
    }
    char line[4096];
    va_list args;
    va_start(args, format);
    // A longer line is cut at 4,095 characters.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gTrace(line);
}

}  // namespace keldra::net
