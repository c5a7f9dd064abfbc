/*
 * Reads the operating system's uname names once, on the first call, into a static record. Every
 * later call returns that same record, and when uname fails every field stays empty.
 */
#include "core/system_identity.h"

#include <sys/utsname.h>

namespace keldra {

const SystemIdentity& systemIdentity() {
    // The lambda runs only once, when the function-local static is first initialized.
    static const SystemIdentity identity = [] {
        SystemIdentity record;
        struct utsname names {};
        if (::uname(&names) == 0) {
            record = SystemIdentity{names.sysname, names.nodename, names.release, names.version,
                                    names.machine};
        }
        return record;
    }();
    return identity;
}

}  // namespace keldra
