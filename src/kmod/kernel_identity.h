// Identifying the running kernel to the build service, and asking it for a
// ready-made module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldra {

inline constexpr const char* kProcVersionPath = "/proc/version";
inline constexpr const char* kModinfoPath = "/sbin/modinfo";

// The kernel's version line (the last line of /proc/version without its line
// end). Ends the run when the file cannot be opened.
std::string readProcVersion();

// The vermagic of the first module that modules.dep of the running kernel
// lists, as modinfo prints it, or none.
std::optional<std::string> moduleVermagic();

// The module the first line of modules.dep names (the text before its ":"),
// under the kernel's module directory unless the name is absolute or empty; none when
// the line holds no ":" or the kernel is a 2.4 one. `firstLine` is the line
// as read, taken up to its first zero byte.
std::optional<std::string> depFileModule(std::string_view firstLine, const std::string& release);

// The lookup path for a kernel text and, when known, a module vermagic.
std::string lookupPath(const std::string& kernelText, const std::optional<std::string>& vermagic,
                       int moduleType, bool beta);

// 1 when the service delivered a ready-made module (now installed), else 0.
int lookupPrebuiltModule();

}  // namespace keldra
