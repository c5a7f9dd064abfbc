// Reading a password from the terminal without showing it.
#pragma once

#include <optional>
#include <string>

namespace keldra {

// The next character of standard input (EOF at its end), read with echo and
// line editing off for just that character.
int readKeyNoEcho();

// Shows `prompt`, collects letters and digits (one "*" each, backspace
// erases) up to a line end or end of input. None when nothing was accepted.
std::optional<std::string> promptPassword(const char* prompt);

}  // namespace keldra
