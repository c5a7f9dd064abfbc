// A key typed or piped on standard input (--stdin-key).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/console.h"
#include "keys/key_store.h"
#include "util/text_file.h"

namespace keldra {

KeyInput readKeyInput(int fd) {
    KeyInput input;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking input: wait until it has something to give.
            struct pollfd ready {fd, POLLIN, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (got < 0) {
            input.status = KeyInputStatus::ReadError;
            input.error = errno;
            input.text.clear();
            return input;
        }
        if (got == 0) {
            return input;
        }
        std::string_view piece(buffer, static_cast<size_t>(got));
        if (piece.find('\0') != std::string_view::npos) {
            input.status = KeyInputStatus::ZeroByte;
            input.text.clear();
            return input;
        }
        if (input.text.size() + piece.size() > kMaxStdinKeyChars) {
            input.status = KeyInputStatus::TooLarge;
            input.text.clear();
            return input;
        }
        input.text += piece;
    }
}

std::optional<std::string> readStdinKey() {
    KeyInput input = readKeyInput(STDIN_FILENO);
    switch (input.status) {
    case KeyInputStatus::TooLarge:
        consolePrint("Key entered is too large\n");
        return std::nullopt;
    case KeyInputStatus::ZeroByte:
        consolePrint("Key entered holds a zero byte\n");
        return std::nullopt;
    case KeyInputStatus::ReadError:
        consolePrint("Could not read the key from standard input: %s\n",
                     std::strerror(input.error));
        return std::nullopt;
    case KeyInputStatus::Read:
        break;
    }
    // The trace shows the input line by line, as a line reader takes it:
    // an input that ends with a line end (or is empty) ends with an empty read.
    for (std::string_view line : linePieces(input.text, kMaxStdinKeyChars)) {
        debugPrint("got: %.*s", static_cast<int>(line.size()), line.data());
    }
    if (input.text.empty() || input.text.back() == '\n') {
        debugPrint("got: ");
    }
    debugPrint("Returning: %s", input.text.c_str());
    return input.text;
}

}  // namespace keldra
