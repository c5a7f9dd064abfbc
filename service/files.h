// File-system helpers the cache and the jobs share: directory trees made and
// removed, files copied in a stream and flushed to disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace keldra::service {

// Creates `path` and its missing parents with `mode` (less the umask).
// False with errno set when a component cannot be made or is not a directory.
bool makeDirectories(const std::string& path, mode_t mode = 0755);

// Removes `path` and everything below it without following symbolic links.
// A missing path is no failure. False with errno set otherwise.
bool removeTree(const std::string& path);

// Copies everything readable from `in` to `out` in a stream; returns the
// bytes copied, or -1 with errno set.
int64_t copyStream(int in, int out);

// Flushes a directory's entries (a rename or unlink in it) to disk.
void syncDirectory(const std::string& path);

// Opens `path` (relative) below the directory open at `dirFd` without
// following any symbolic link and without leaving that directory, whatever
// the files on the way are (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS). For files that someone else controls: a build's
// output, an unpacked package. -1 with errno set when it fails.
int openBeneath(int dirFd, const std::string& path, int flags, mode_t mode = 0);

// Gives `path` and everything below it to `uid`:`gid` without following
// symbolic links (the links themselves change owner). False with errno set
// when something cannot be changed.
bool chownTree(const std::string& path, uid_t uid, gid_t gid);

// At most `limit` bytes from `fd`, read until its end. A read error stops
// the reading: `error` is then set and the text holds what came before it;
// otherwise `error` is 0.
std::string readUpTo(int fd, size_t limit, int& error);

// "path: reason" from errno, for messages and logs.
std::string describeError(const std::string& path, int error);

}  // namespace keldra::service
