/*
 * Reads a password one key at a time without echo. promptPassword shows the prompt and calls
 * readKeyNoEcho for each character, printing "*" for each one it keeps. readKeyNoEcho turns off
 * canonical mode and echo around a single getchar. For that moment it installs handlers for the
 * ending signals, and these use the saved terminal state shared through gSavedTerminal and
 * gTerminalSaved to put the terminal back before the process dies.
 */
#include "cli/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>

namespace keldra {
namespace {

constexpr size_t kMaxPasswordChars = 8191;
constexpr int kBackspace = 8;

bool isAsciiAlnum(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The terminal settings to put back if a signal ends the process while echo
// is off, so an interrupted prompt does not leave the terminal silent.
struct termios gSavedTerminal;
// This is nonzero only while echo is off, so a signal at any other time leaves the terminal as it
// is.
volatile sig_atomic_t gTerminalSaved = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// The handler resets the signal to its default action and raises it again, so the process still
// ends by that same signal.
void restoreTerminalAndDie(int sig) {
    if (gTerminalSaved) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void writeAndFlush(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

int readKeyNoEcho() {
    struct termios saved {};
    // When stdin is not a terminal, the character is read with no mode change and no handlers
    // installed.
    bool haveTerminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    struct sigaction previous[std::size(kEndingSignals)];
    if (haveTerminal) {
        gSavedTerminal = saved;
        gTerminalSaved = 1;
        struct sigaction restore {};
        restore.sa_handler = restoreTerminalAndDie;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &restore, &previous[i]);
        }
        struct termios quiet = saved;
        // With canonical mode off, each key arrives at once instead of waiting for Enter.
        quiet.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    int c = std::getchar();
    if (haveTerminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &previous[i], nullptr);
        }
        gTerminalSaved = 0;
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
        // Once 8191 characters are accepted, the next key of any kind ends input, and backspace
        // can no longer erase.
        if (accepted.size() == kMaxPasswordChars) {
            break;  // the character read at the limit is discarded
        }
        // Backspace on an empty buffer does nothing. Any character that is not a letter or digit
        // is dropped without a "*".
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
