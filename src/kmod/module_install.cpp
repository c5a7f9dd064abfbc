#include "kmod/module_install.h"

#include <sys/stat.h>

#include "util/atomic_file.h"

namespace keldra {

ModuleWriteResult installModuleFile(const std::string& dir, const std::string& name,
                                    std::string_view content) {
    // An existing directory is fine; any other problem shows at the open.
    ::mkdir(dir.c_str(), 0755);
    // Written unnamed where the file system allows it, so a run killed at
    // any moment leaves the old module or the new one and no stray file.
    // A link at the module's name is replaced, never written through.
    AtomicWriteResult written = replaceFileAtomically(dir + "/" + name, content, 0644, kExactMode);
    if (!written.ok) {
        return ModuleWriteResult{false, written.step, written.error};
    }
    return ModuleWriteResult{true, {}, 0};
}

}  // namespace keldra
