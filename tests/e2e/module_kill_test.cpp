// The installed module and an offline header package, with the run killed
// at a random moment of its file handling, many times over: afterwards the
// module or the package is the old one or the new one, whole, and nothing
// else is left beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include "build_service.h"
#include "kill_loop.h"
#include "module_host.h"
#include "sandbox.h"

namespace {

using e2e::Host;
using e2e::KillCase;
using e2e::Sandbox;

TEST(ModuleKill, InstalledModule) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb);
        e2e::KernelLayout kernel = e2e::layKernel(sb, e2e::ModulesDep::Relative);
        e2e::BuildService service;
        ASSERT_TRUE(service.start(sb));
        service.cacheAdd(sb, e2e::sampleModulePath(), kernel.procVersionLine, e2e::ModuleType::Lumo,
                         false, "lumo.ko");
        const KillCase module = {"installed module",
                                 Host::Agent,
                                 "/tmp/modules",
                                 {{"lumo.ko", "the module of an earlier run\n"}},
                                 {"--get-module", "--silent", "--dest", "/tmp/modules"},
                                 ""};
        e2e::killAtRandomIn(sb, module, SIGKILL);
    });
}

TEST(ModuleKill, OfflineHeaderPackage) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::KernelLayout kernel = e2e::layKernel(sb, e2e::ModulesDep::Absolute);
        ASSERT_FALSE(e2e::linkDebianBuildTree(sb, kernel.release).empty());
        // The archive holds a copy of /proc/version made at packing time, so
        // no two packages are alike: a whole one passes gzip's own check of
        // its length and checksum.
        KillCase package = {"offline header package",
                            Host::Agent,
                            "/tmp/offline",
                            {{"pkg.tar.gz", "an older package\n"}},
                            {"--tarball-only", "/tmp/offline/pkg.tar.gz", "--no-scripts"},
                            ""};
        package.wholeNewContent = [](Sandbox& box, const std::string& content) {
            return box.runProgram({"/bin/gzip", "-t"}, content).status == 0;
        };
        e2e::killAtRandomIn(sb, package, SIGKILL);
        // The package itself is never named in /tmp: nothing of it is left.
        for (const std::string& name : sb.list("/tmp")) {
            EXPECT_FALSE(name.starts_with("keldra-tesk")) << name;
        }
    });
}

}  // namespace
