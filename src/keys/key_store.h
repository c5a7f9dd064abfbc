// The agent's directory of trusted server keys, "conf/server.allow".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra {

inline constexpr size_t kMaxListedKeys = 2048;
// Longest key accepted on standard input.
inline constexpr size_t kMaxStdinKeyChars = 4095;

// 0 = saved, 1 = failed. Turns "\r\n" into "\n" in `key` first. The name
// must be one file name (see isValidKeyName); the file is replaced whole.
int saveKey(const std::string& name, std::string& key);

// Removes every "\r" that ends a line, so "\r\n" becomes "\n"; a "\r" that
// is not followed by "\n" stays.
void convertLineEnds(std::string& text);

// What reading a key from a descriptor gave.
enum class KeyInputStatus {
    Read,       // `text` holds everything up to the end of input
    TooLarge,   // more than kMaxStdinKeyChars bytes
    ZeroByte,   // a zero byte, which no key text holds
    ReadError,  // the input failed (`error` says why); what came before is dropped
};
struct KeyInput {
    KeyInputStatus status = KeyInputStatus::Read;
    std::string text;
    int error = 0;
};

// Reads `fd` to its end, stopping at once at a zero byte, beyond
// kMaxStdinKeyChars bytes or at an error.
KeyInput readKeyInput(int fd);

// Everything on standard input, or none (after printing why) when it is too
// large, holds a zero byte or cannot be read.
std::optional<std::string> readStdinKey();

// The host of a key address, or none.
std::optional<std::string> keyNameFromUrl(const std::string& url);

// The MD5 digest of the key text, in hexadecimal.
std::string generateKeyName(std::string_view key);

// A key name is one file name inside the key directory: not empty, not "."
// or "..", without "/" or a control character (bytes below 0x20 and 0x7f,
// the zero byte included), and not of the form of the writer's temporary
// files, which listings pass over.
bool isValidKeyName(std::string_view name);

// `name` as it may be shown on a terminal: control characters as "\xHH".
std::string printableKeyName(std::string_view name);

// "SHA256:<base64>" of the DER form of a PEM public key, or none when the
// text holds no parsable key.
std::optional<std::string> keyFingerprint(std::string_view key);

// Fills `names` with up to kMaxListedKeys key names; returns their count.
// Links and the writer's temporary files are no keys.
// `failed`, when given, tells whether the key directory could not be read.
size_t collectKeyNames(std::vector<std::string>& names, bool* failed = nullptr);
void printKeyList(std::vector<std::string>& names, size_t count);

// 1 = removed, 0 = not removed.
int removeKey(const std::string& name);

// What writeWholeFile does with the mode of a file it replaces.
enum class WholeFileMode {
    KeepExisting,  // a replaced file keeps its mode
    OwnerOnly,     // the file is always read-only for its owner, and its
                   // length stays out of the trace (secrets)
};

// Creates or replaces a whole file; 0 = written, 1 = failed (message printed).
// A new file is read-only for its owner (0400 less the umask). A symbolic
// link at the path is replaced, never written through, so nothing lands
// outside the file's own directory. The file is never left half-written.
int writeWholeFile(const std::string& path, std::string_view text,
                   WholeFileMode mode = WholeFileMode::KeepExisting);

}  // namespace keldra
