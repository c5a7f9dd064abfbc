/*
 * Printers for the tool. Each user or debug message is written to standard output and flushed at
 * once, so output appears in the order it was produced. The fatal printers remove the run's
 * temporary files, flush standard output, write the message to standard error and exit with status
 * 1.
 */
#include "core/console.h"

#include <openssl/err.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/setup_options.h"
#include "util/temp_files.h"

namespace keldra {

void consolePrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void debugPrint(const char* format, ...) {
    // Nothing is formatted or written unless --debug set the flag in the option record.
    if (!options().debug) {
        return;
    }
    std::fputs("debug: ", stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printLine(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void fatalError(const char* message) {
    // Temporaries are removed first, because std::exit does not return.
    removeRegisteredTemporaries();
    // Pending standard output is flushed so that it appears before the error text.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

void fatalTlsError(const char* message) {
    removeRegisteredTemporaries();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message);
    // Writes out and clears the TLS library's queued error descriptions after the message.
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

}  // namespace keldra
