/*
 * Prints a printf-style message, cut to the 1024-byte buffer, without its trailing line ends and
 * with exactly one newline.
 */
#include "util/log_message.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace keldra {

void logMessage(int /*level*/, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // On a formatting error the message becomes empty, so only the newline is printed.
    if (length < 0) {
        buffer[0] = '\0';
    }
    size_t end = std::strlen(buffer);
    while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r')) {
        --end;
    }
    std::fwrite(buffer, 1, end, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace keldra
