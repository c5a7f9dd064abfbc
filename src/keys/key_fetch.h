// Fetching a server's public key from its "/public_info" page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldra {

// The key text from its PEM begin line to the end of the reply, or none.
std::optional<std::string> fetchServerKey(const std::string& url);

// The part of a reply from the PEM public key begin line to its end, or none
// when the reply holds no such line, or no end line after it (a reply cut
// short). The status line and headers are not examined.
std::optional<std::string> publicKeyFromReply(std::string_view reply);

}  // namespace keldra
