/*
 * Builds the kernel view a test runs against inside a sandbox. layKernel overlays /proc/version,
 * rewrites modules.dep for the running release, copies in the sample module and reads its vermagic
 * with modinfo. lookupPath then hashes the version line and that vermagic with md5sum to form the
 * request path the tool must send. Failures are recorded as gtest expectations rather than thrown,
 * so a caller may get back a partly filled result.
 */
#include "module_host.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace e2e {

std::string sampleModulePath() { return KELDRA_SAMPLE_MODULE; }

std::string sampleModuleBytes() {
    std::ifstream in(sampleModulePath(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_FALSE(content.str().empty()) << "the sample module " << sampleModulePath()
                                        << " is missing; the SampleModule.Build test builds it";
    return content.str();
}

KernelLayout layKernel(Sandbox& sb, ModulesDep dep, const std::string& procVersionLine) {
    KernelLayout kernel;
    struct utsname names {};
    // The release comes from the real uname, so modules.dep lands where the tool running on this
    // machine will look for it.
    EXPECT_EQ(::uname(&names), 0);
    kernel.release = names.release;
    kernel.procVersionLine = procVersionLine;
    sb.overlayFile("/proc/version", procVersionLine + "\n");

    const std::string moduleDir = "/lib/modules/" + kernel.release;
    kernel.depPath = moduleDir + "/modules.dep";
    // An existing modules.dep is removed first, so that ModulesDep::Missing really leaves none.
    if (sb.exists(kernel.depPath)) {
        sb.remove(kernel.depPath);
    }
    if (dep == ModulesDep::Missing) {
        return kernel;
    }
    const std::string module = moduleDir + "/extra/keldra_sample.ko";
    sb.write(module, sampleModuleBytes());
    const std::string named = dep == ModulesDep::Absolute ? module : "extra/keldra_sample.ko";
    // Only the first line counts; a second one keeps the file realistic.
    sb.write(kernel.depPath, named + ":\nkernel/fs/fat/vfat.ko: kernel/fs/fat/fat.ko\n");

    Result modinfo = sb.runProgram({"/sbin/modinfo", "-F", "vermagic", module});
    EXPECT_EQ(modinfo.status, 0) << modinfo.err;
    // Only the first line is kept, and its trailing space stays because the module fingerprint
    // covers it.
    kernel.vermagic = modinfo.out.substr(0, modinfo.out.find('\n'));
    EXPECT_FALSE(kernel.vermagic.empty()) << "modinfo reports no vermagic for " << module;
    return kernel;
}

std::string linkDebianBuildTree(Sandbox& sb, const std::string& release) {
    // When several trees exist, tail -1 picks the last one in the order ls lists them.
    Result found =
        sb.runProgram({"/bin/sh", "-c", "ls -d /usr/src/linux-headers-*-amd64 | tail -1"});
    std::string tree = found.out.substr(0, found.out.find('\n'));
    if (tree.empty()) {
        ADD_FAILURE() << "no /usr/src/linux-headers-*-amd64 (linux-headers-amd64)";
        return tree;
    }
    sb.symlink(tree, "/lib/modules/" + release + "/build");
    return tree;
}

std::string md5Of(Sandbox& sb, std::string_view text) {
    Result sum = sb.runProgram({"/usr/bin/md5sum"}, text);
    EXPECT_EQ(sum.status, 0) << sum.err;
    // md5sum prints 32 hex digits before the file name; only the digits are kept.
    return sum.out.substr(0, 32);
}

std::string lookupPath(Sandbox& sb, const KernelLayout& kernel, ModuleType type, bool beta) {
    const std::string md5 = md5Of(sb, kernel.procVersionLine);
    const std::string cmajor = type == ModuleType::Lumo ? "4" : "3";
    const std::string betaFlag = beta ? "1" : "0";
    // Without a vermagic the short form has no mod_md5 or gen, and nd comes before beta rather
    // than after it.
    if (kernel.vermagic.empty()) {
        return "/cache-module.php?md5=" + md5 + "&go=1&cmajor=" + cmajor + "&nd=1&beta=" + betaFlag;
    }
    return "/cache-module.php?md5=" + md5 + "&go=1&cmajor=" + cmajor + "&beta=" + betaFlag +
           "&nd=1&mod_md5=" + md5Of(sb, kernel.vermagic) + "&gen=1";
}

}  // namespace e2e
