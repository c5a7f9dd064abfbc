#include "kmod/module_install.h"

#include <sys/stat.h>

#include "util/atomic_file.h"

namespace keldra {
namespace {

// The mode of an installed module, whatever the umask. Written unnamed where
// the file system allows it, so a run killed at any moment leaves the old
// module or the new one and no stray file. A link at the module's name is
// replaced, never written through.
constexpr mode_t kModuleMode = 0644;
constexpr unsigned kModuleFlags = kExactMode;

ModuleWriteResult outcome(const AtomicWriteResult& written) {
    if (!written.ok) {
        return ModuleWriteResult{false, written.step, written.error};
    }
    return ModuleWriteResult{true, {}, 0};
}

}  // namespace

ModuleWriteResult installModuleFile(const std::string& dir, const std::string& name,
                                    std::string_view content) {
    // An existing directory is fine; any other problem shows at the open.
    ::mkdir(dir.c_str(), 0755);
    return outcome(replaceFileAtomically(dir + "/" + name, content, kModuleMode, kModuleFlags));
}

bool openModuleFile(AtomicFileWriter& writer, const std::string& dir, const std::string& name) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    return writer.open(dir + "/" + name, kModuleMode, kModuleFlags).ok;
}

ModuleWriteResult commitModuleFile(AtomicFileWriter& writer) { return outcome(writer.commit()); }

}  // namespace keldra
