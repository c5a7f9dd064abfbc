// Turning the command line into the options record.
#pragma once

#include <string>

namespace keldra {

// 1 = accepted, 0 = usage error (the caller prints the usage). --help,
// --version and invalid --module-type / --custom-version end the process.
int parseOptions(int argc, char** argv);

// "2\n" for x86_64, "1\n" for every other machine name.
std::string archCode(const std::string& machineName);

}  // namespace keldra
