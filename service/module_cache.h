// The store of ready-made kernel modules. One slot per (kernel fingerprint,
// module type, beta), laid out as <cache-dir>/<kernel-md5>/<cmajor>-<beta>/
// holding one module file under the name clients receive. Inserts write a
// temporary file in the slot unlocked, then rename it into place and remove
// the slot's other module under an exclusive lock on the slot directory;
// lookups pick the module under a shared lock. So a lookup never sees a
// partly written module, nor an empty slot in the middle of a replacement,
// and any number of requests and inserts may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/handles.h"

namespace keldra::service {

inline constexpr int kModuleTypeBackupdriver = 3;
inline constexpr int kModuleTypeLumo = 4;

struct CacheKey {
    std::string kernelMd5;  // 32 lower-case hex digits
    int moduleType = 0;     // kModuleTypeBackupdriver or kModuleTypeLumo
    int beta = 0;           // 0 or 1
};

// True for 32 lower-case hexadecimal digits, the only fingerprint form.
bool isFingerprint(std::string_view text);

// True when every field of `key` is in its range, so that the slot's path
// is made of known characters only.
bool isValidKey(const CacheKey& key);

// True for a name that can stand alone as a file in a slot and in a
// Content-Disposition header: not empty, not "." or "..", no '/', no
// control bytes, and no leading '.' (those names are kept for inserts in
// progress).
bool isModuleFileName(std::string_view name);

// The kernel version line a client reads from its /proc/version: the
// file's last line without its line end. A line longer than 4095
// characters counts in pieces of 4095, as a line buffer of 4096 reads it.
std::string_view kernelVersionLine(std::string_view procVersion);

// The kernel fingerprint a client computes: the MD5 of that line.
std::string kernelFingerprint(std::string_view procVersion);

// A module found in the cache, opened for reading.
struct CachedModule {
    std::string name;
    UniqueFd fd;
    uint64_t size = 0;
};

struct CacheLookup {
    std::optional<CachedModule> module;  // none: no module in the slot
    std::string error;                   // set when the slot could not be read
};

struct CacheInsert {
    bool ok = false;
    std::string slot;   // the slot directory
    std::string path;   // the module's path in it
    std::string error;  // what failed, with the path and the system's reason
};

class ModuleCache {
public:
    explicit ModuleCache(std::string directory);

    const std::string& directory() const { return directory_; }
    // <cache-dir>/<kernel-md5>/<cmajor>-<beta>; `key` must be valid.
    std::string slotPath(const CacheKey& key) const;

    // The slot's module, opened: it stays readable if it is replaced later.
    CacheLookup find(const CacheKey& key) const;

    // Copies the file at `source` into the slot under `name`: a temporary
    // file in the slot, written whole and flushed to disk, renamed into
    // place; then any module of another name is removed from the slot.
    CacheInsert insert(const CacheKey& key, const std::string& name, const std::string& source);

private:
    std::string directory_;
};

}  // namespace keldra::service
