// The running kernel as the tool sees it inside a sandbox: a /proc/version
// line chosen by the test (so the kernel fingerprint is known), the
// modules.dep of the running release naming the real sample module, and the
// lookup path the tool must send for them.
#pragma once

#include <string>
#include <string_view>

#include "build_service.h"
#include "sandbox.h"

namespace e2e {

// The sample module, built once per test run by the SampleModule.Build test.
std::string sampleModulePath();
std::string sampleModuleBytes();

// A kernel version line of the test's own, unlike the machine's.
inline constexpr std::string_view kProcVersionLine =
    "Linux version 6.1.0-58-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian "
    "12.2.0-14+deb12u1) 12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC "
    "Debian 6.1.194-1 (2025-05-01)";

// How modules.dep names its first module.
enum class ModulesDep {
    Absolute,  // "/lib/modules/<release>/extra/keldra_sample.ko:"
    Relative,  // "extra/keldra_sample.ko:", relative to /lib/modules/<release>/
    Missing,   // no modules.dep at all
};

struct KernelLayout {
    std::string release;          // uname -r
    std::string procVersionLine;  // what /proc/version shows, without its line end
    std::string depPath;          // /lib/modules/<release>/modules.dep
    // The first module's vermagic as modinfo prints it, without its line
    // end (it ends with a space); empty when modules.dep is missing.
    std::string vermagic;
};

// Shows `procVersionLine` as /proc/version and lays out modules.dep of the
// running release as `dep` says, with the sample module copied into
// /lib/modules/<release>/extra/.
KernelLayout layKernel(Sandbox& sb, ModulesDep dep,
                       const std::string& procVersionLine = std::string(kProcVersionLine));

// Debian's headers tree (linux-headers-amd64) linked as the build directory
// of `release` (/lib/modules/<release>/build). Returns the tree, or empty
// after recording a failure when the machine has none.
std::string linkDebianBuildTree(Sandbox& sb, const std::string& release);

// MD5 of `text` in lower-case hexadecimal, as md5sum computes it.
std::string md5Of(Sandbox& sb, std::string_view text);

// The lookup the tool must send for `kernel`: the long form with the module
// fingerprint when modules.dep named a module, the short form otherwise.
std::string lookupPath(Sandbox& sb, const KernelLayout& kernel, ModuleType type, bool beta);

}  // namespace e2e
