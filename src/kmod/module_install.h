// Installing a module file: written whole as a new file and put in place of
// its final name, so a failure never leaves a partial module under that name.
#pragma once

#include <string>
#include <string_view>

namespace keldra {

struct ModuleWriteResult {
    bool ok = false;
    std::string step;  // on failure: "open", "write", "sync", "link" or "rename"
    int error = 0;     // errno of the failed step
};

// Creates `dir` (its last component only, mode 0755) when missing and
// installs `content` as `dir`/`name` with mode 0644.
ModuleWriteResult installModuleFile(const std::string& dir, const std::string& name,
                                    std::string_view content);

}  // namespace keldra
