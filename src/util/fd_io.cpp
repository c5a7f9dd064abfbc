/*
 * Loops read and write until a whole buffer is written or a descriptor ends, retrying any call a
 * signal interrupted.
 */
#include "util/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace keldra {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write that makes no progress would loop forever, so it stops with ENOSPC as its
            // errno.
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // An error ends reading just as end of file does, returning what was read so far.
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace keldra
