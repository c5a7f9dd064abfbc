// Fetching a server's public key from its "/public_info" page.
#pragma once

#include <optional>
#include <string>

namespace keldra {

// The key text from its PEM begin line to the end of the reply, or none.
std::optional<std::string> fetchServerKey(const std::string& url);

}  // namespace keldra
