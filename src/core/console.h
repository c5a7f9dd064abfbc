// The tool's printers. Everything but the fatal printers and the option
// parser's error lines goes to standard output, in the order it is produced.
#pragma once

namespace keldra {

// A user message: formatted, written to standard output and flushed. Every
// message text is ASCII; the caller decides whether --silent suppresses it.
void consolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A trace line "debug: <text>\n" when --debug is on; nothing otherwise.
void debugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line written as it stands (with a newline appended) to standard output.
void printLine(const char* text);

// Shown in the trace wherever a password would appear.
inline constexpr const char* kSecretMask = "********";

// Reports an unrecoverable error on standard error and ends the process with
// status 1, after removing the temporary files and directories of the run.
[[noreturn]] void fatalError(const char* message);

// Like fatalError, followed by the TLS library's pending error descriptions.
[[noreturn]] void fatalTlsError(const char* message);

}  // namespace keldra
