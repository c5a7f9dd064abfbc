// Whole reads and writes on file descriptors, retried after interruptions.
#pragma once

#include <string>
#include <string_view>

namespace keldra {

// Writes all of `data` to `fd`; false with errno set when it cannot (a write
// that makes no progress counts as ENOSPC).
bool writeAll(int fd, std::string_view data);

// Everything `fd` gives until its end (or its first error).
std::string readAll(int fd);

}  // namespace keldra
