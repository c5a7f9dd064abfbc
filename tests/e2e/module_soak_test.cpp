// Many retrievals in a row against one build service, most answered from
// its cache and some built from the headers: every one installs the module,
// and at the end the service holds no more descriptors than at the start
// and the host's /tmp is as it was. KELDRA_SOAK_RUNS sets the number of
// retrievals (20 by default, `make soak` runs 200); every tenth is a build.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "build_service.h"
#include "module_host.h"
#include "module_output.h"
#include "sandbox.h"

namespace {

using e2e::BuildService;
using e2e::Host;
using e2e::ModuleType;
using e2e::Result;
using e2e::Sandbox;

constexpr int kBuildEvery = 10;

int soakRuns() {
    const char* text = std::getenv("KELDRA_SOAK_RUNS");
    int runs = text != nullptr ? std::atoi(text) : 20;
    return runs > 0 && runs <= 10000 ? runs : 20;
}

// How many descriptors process `pid` has open.
int openDescriptors(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        count += entry->d_name[0] != '.';
    }
    ::closedir(listing);
    return count;
}

TEST(ModuleSoak, RetrievalsInARowLeaveNothingBehind) {
    e2e::inSandbox([](Sandbox& sb) {
        const int runs = soakRuns();
        // A build takes a few seconds, a cached module well under one.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(60 + runs * 2);
        sb.host(Host::Buagent);  // a run without arguments retrieves a backupdriver module
        e2e::mapServiceHosts(sb);
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        e2e::KernelLayout kernel = e2e::layKernel(sb, e2e::ModulesDep::Absolute);
        ASSERT_FALSE(e2e::linkDebianBuildTree(sb, kernel.release).empty());
        const std::string cached = e2e::sampleModuleBytes();
        ASSERT_FALSE(cached.empty());
        ASSERT_TRUE(service.cacheAdd(sb, e2e::sampleModulePath(), kernel.procVersionLine,
                                     ModuleType::Backupdriver, false, "backupdriver.ko"));

        const std::string dest = "/tmp/modules";
        const std::string module = dest + "/backupdriver.ko";
        sb.mkdirs(dest);
        // One retrieval first, so the service's lazily opened files count in
        // the starting figure.
        ASSERT_EQ(sb.run({"--no-scripts", "--dest", dest}).status, 0);
        const std::vector<std::string> tmpBefore = sb.list("/tmp");
        const int descriptorsBefore = openDescriptors(service.process().pid());
        ASSERT_GT(descriptorsBefore, 0);

        int failures = 0;
        int builds = 0;
        for (int i = 1; i <= runs && failures < 3; ++i) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "after " << i - 1 << " runs";
            const bool build = i % kBuildEvery == 0;
            if (build) {
                // A kernel version line the service has not seen (same
                // release, another build stamp): the module is built.
                sb.overlayFile("/proc/version",
                               kernel.procVersionLine + " soak " + std::to_string(i) + "\n");
                ++builds;
            }
            sb.remove(dest);
            sb.mkdirs(dest);
            Result r = sb.run({"--no-scripts", "--dest", dest});
            std::string out = e2e::withoutSpinner(r.out);
            const std::string installed =
                "Saving kernel module to '" + module + "'\nKernel module is now installed.\n";
            bool ok = r.status == 0 &&
                      (build ? out.starts_with("Checking for binary module\n\nNo binary module "
                                               "found\n") &&
                                   out.find("\nStarting module build...\n") != std::string::npos &&
                                   out.ends_with("\n" + installed + "\n")
                             : out == "Checking for binary module\n\n\n" + installed);
            EXPECT_TRUE(ok) << "run " << i << (build ? " (build)" : "") << ": status "
                            << r.status << "\n"
                            << out << r.err;
            if (build) {
                Result modinfo = sb.runProgram({"/sbin/modinfo", "-F", "name", module});
                EXPECT_EQ(modinfo.out, "keldra_sample\n") << "run " << i;
                sb.overlayFile("/proc/version", kernel.procVersionLine + "\n");
            } else {
                EXPECT_TRUE(sb.read(module) == cached) << "run " << i;
            }
            failures += ok ? 0 : 1;
        }
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(builds, runs / kBuildEvery);

        // Connections the service has just served may take a moment to go.
        int descriptorsAfter = -1;
        for (int wait = 0; wait < 50; ++wait) {
            descriptorsAfter = openDescriptors(service.process().pid());
            if (descriptorsAfter <= descriptorsBefore) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(descriptorsAfter, descriptorsBefore);
        EXPECT_EQ(sb.list("/tmp"), tmpBefore);
    });
}

}  // namespace
