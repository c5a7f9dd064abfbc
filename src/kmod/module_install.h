// Installing a module file: written whole as a new file and put in place of
// its final name, so a failure never leaves a partial module under that name.
#pragma once

#include <string>
#include <string_view>

#include "util/atomic_file.h"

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

// The same for a module that arrives in pieces: opens the new file for
// `dir`/`name` in `writer` when `dir` is an existing directory (false
// otherwise, and when the file cannot be made there: the caller then keeps
// the module in memory for installModuleFile, which says what is wrong).
// commitModuleFile puts the written file in place.
bool openModuleFile(AtomicFileWriter& writer, const std::string& dir, const std::string& name);
ModuleWriteResult commitModuleFile(AtomicFileWriter& writer);

}  // namespace keldra
