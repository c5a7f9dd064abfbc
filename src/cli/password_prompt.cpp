#include "cli/password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace keldra {
namespace {

constexpr size_t kMaxPasswordChars = 8191;
constexpr int kBackspace = 8;

bool isAsciiAlnum(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void writeAndFlush(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

int readKeyNoEcho() {
    struct termios saved{};
    bool haveTerminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    int c = std::getchar();
    if (haveTerminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    return c;
}

std::optional<std::string> promptPassword(const char* prompt) {
    writeAndFlush(prompt);
    std::string accepted;
    for (;;) {
        int c = readKeyNoEcho();
        if (c == EOF || c == '\n' || c == '\r') {
            break;
        }
        if (accepted.size() == kMaxPasswordChars) {
            break;  // the character read at the limit is discarded
        }
        if (c == kBackspace && !accepted.empty()) {
            writeAndFlush("\b \b");
            accepted.pop_back();
        } else if (isAsciiAlnum(c)) {
            writeAndFlush("*");
            accepted.push_back(static_cast<char>(c));
        }
    }
    writeAndFlush("\n");
    if (accepted.empty()) {
        return std::nullopt;
    }
    return accepted;
}

}  // namespace keldra
