// The operating system's name record, read once at start-up.
#pragma once

#include <string>

namespace keldra {

struct SystemIdentity {
    std::string sysname;
    std::string nodename;
    std::string release;
    std::string version;
    std::string machine;
};

// Fills the record from uname(); later calls return the same record.
const SystemIdentity& systemIdentity();

}  // namespace keldra
