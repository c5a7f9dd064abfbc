// Finding a program the way `which` does, without running a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldra {

// The first "<dir>/<name>" that is a regular file (links followed) and
// executable, trying the directories of `searchPath` (":"-separated; an
// empty entry is "."). A name with a "/" is tested as it stands. None when
// nothing fits; an empty or missing search path finds nothing.
std::optional<std::string> findProgram(std::string_view name,
                                       std::optional<std::string_view> searchPath);

// The same with the PATH of this process.
std::optional<std::string> findProgram(std::string_view name);

}  // namespace keldra
