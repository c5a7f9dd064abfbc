// The text form of conf/web.properties: reading its seven keys and writing
// the seven lines.
#pragma once

#include <string>
#include <string_view>

#include "serverconf/web_listener.h"

namespace keldra {

// Lines are read through a 2,048-byte buffer: a longer line is taken in
// pieces, each piece as a line of its own.
inline constexpr size_t kWebPropertiesLineChars = 2047;

// Applies one line: the keys are tested as prefixes of the line, in the
// file's order; a line without "=" sets nothing.
void applyWebPropertiesLine(std::string_view line, WebListenerSettings& settings);

// Applies every line of `text`; a later line for a key overrides an earlier one.
void parseWebProperties(std::string_view text, WebListenerSettings& settings);

// The seven lines of the file; an absent keystore is written as
// "<baseDir>/conf/keystore".
std::string formatWebProperties(const WebListenerSettings& settings, std::string_view baseDir);

}  // namespace keldra
