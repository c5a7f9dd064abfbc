/*
 * Quotes argument words for shell text: a word made only of isPlain characters stays as it is, any
 * other word goes in single quotes, and shellCommandText joins the quoted words with single
 * blanks.
 */
#include "util/shell_quote.h"

namespace keldra {
namespace {

bool isPlain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/' || c == ',' || c == ':' || c == '+' || c == '@' ||
           c == '%';
}

}  // namespace

std::string shellQuote(std::string_view word) {
    // Starting from !word.empty() makes the empty word come out as '' instead of vanishing from
    // the command.
    bool plain = !word.empty();
    for (char c : word) {
        plain = plain && isPlain(c);
    }
    if (plain) {
        return std::string(word);
    }
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string shellCommandText(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) {
        if (!text.empty()) {
            text += ' ';
        }
        text += shellQuote(word);
    }
    return text;
}

}  // namespace keldra
