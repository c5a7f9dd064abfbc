#include "kmod/module_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd_io.h"
#include "util/handles.h"
#include "util/temp_files.h"

namespace keldra {
namespace {

ModuleWriteResult failed(const char* step, int error) {
    return ModuleWriteResult{false, step, error};
}

}  // namespace

ModuleWriteResult installModuleFile(const std::string& dir, const std::string& name,
                                    std::string_view content) {
    // An existing directory is fine; any other problem shows at the open.
    ::mkdir(dir.c_str(), 0755);
    TemporaryFile temp(dir + "/.keldra-module.XXXXXX");
    if (!temp.valid()) {
        return failed("open", errno);
    }
    if (!writeAll(temp.fd(), content)) {
        return failed("write", errno);
    }
    if (::fchmod(temp.fd(), 0644) != 0) {
        return failed("write", errno);
    }
    if (::fsync(temp.fd()) != 0) {
        return failed("sync", errno);
    }
    if (temp.close() != 0) {
        return failed("write", errno);
    }
    std::string path = dir + "/" + name;
    if (::rename(temp.path().c_str(), path.c_str()) != 0) {
        return failed("rename", errno);
    }
    temp.keep();
    UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) {
        ::fsync(directory.get());
    }
    return ModuleWriteResult{true, {}, 0};
}

}  // namespace keldra
