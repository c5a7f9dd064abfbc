// The connection layer prints nothing itself. Its trace lines (name lookups,
// connects) go to a function that the program installs, if any.
#pragma once

namespace keldra::net {

using TraceFunction = void (*)(const char* line);

// Installs `function` as the receiver of trace lines; nullptr drops them.
void setTraceFunction(TraceFunction function);

// Formats a trace line and hands it to the installed function.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace keldra::net
