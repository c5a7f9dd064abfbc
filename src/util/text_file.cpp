#include "util/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/handles.h"

namespace keldra {
namespace {

std::nullopt_t fail(TextFileFailure* failure, bool opened, const std::string& text, int error) {
    if (failure) {
        failure->opened = opened;
        failure->text = text;
    }
    errno = error;
    return std::nullopt;
}

}  // namespace

size_t linePieceLength(std::string_view text, size_t maxChars) {
    // Only the first maxChars characters can hold the piece's end.
    size_t end = text.substr(0, maxChars).find('\n');
    return end == std::string_view::npos ? std::min(text.size(), maxChars) : end + 1;
}

std::optional<std::string> readTextFile(const std::string& path, TextFileFailure* failure,
                                        size_t maxBytes) {
    // Non-blocking, so that opening a FIFO returns at once; the check below
    // refuses it before anything is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        int error = errno;
        return fail(failure, false, path + ": " + std::strerror(error), error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        int error = errno;
        return fail(failure, true, path + ": " + std::strerror(error), error);
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(failure, true, path + ": not a regular file", EINVAL);
    }
    std::string tooLarge = path + ": larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        return fail(failure, true, tooLarge, EFBIG);
    }
    // Room for the size the file reports up front, so that the text is not
    // moved (and held twice) as it grows.
    std::string text;
    text.reserve(static_cast<size_t>(info.st_size) + 1);
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int error = errno;
            return fail(failure, true, path + ": " + std::strerror(error), error);
        }
        if (got == 0) {
            return text;
        }
        // A file that grows while it is read (or reports no size, as files
        // under /proc do) is still bounded.
        if (text.size() + static_cast<size_t>(got) > maxBytes) {
            return fail(failure, true, tooLarge, EFBIG);
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace keldra
