// The leveled message line of the header packer: one line on standard output.
#pragma once

namespace keldra {

enum LogLevel { LogFailure = 0, LogProgress = 1 };

// Formats the message (cut to 1023 characters), drops its trailing line ends
// and prints it with one newline. The level does not change the output.
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace keldra
