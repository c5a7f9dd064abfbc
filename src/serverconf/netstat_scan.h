// Reading the socket listing of "netstat -anp": which local ports it shows.
#pragma once

#include <string_view>
#include <vector>

namespace keldra {

// Lines are read through a 2,048-byte buffer, so at most this many characters
// at a time; a longer line is taken in pieces.
inline constexpr size_t kNetstatLineChars = 2047;

// The fields of a socket line, split at runs of spaces (tabs do not
// separate): protocol, queues, local address, foreign address, state,
// process. At most the first seven are kept.
std::vector<std::string_view> netstatFields(std::string_view line);

// The port of a local address: the number after its last ":", 0 when there
// is no ":" or no number ("*").
int addressPort(std::string_view address);

// Scans the listing for a socket line whose local address has `port`.
// 1 = in use; 0 = not found before the UNIX socket section or the end of
// the listing. Lines without any field (empty, or blanks only) are skipped.
int scanNetstatOutput(std::string_view output, int port);

}  // namespace keldra
