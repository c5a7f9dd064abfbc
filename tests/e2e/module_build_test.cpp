// The main job for real: on a host whose kernel the build service has never
// seen, the tool packs the kernel headers, uploads them, follows the real
// build and installs the module; the next run gets the same module from the
// service's cache.
#include <gtest/gtest.h>

#include <algorithm>

#include "build_service.h"
#include "module_host.h"
#include "module_output.h"
#include "sandbox.h"

namespace {

using e2e::BuildService;
using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

const std::string kDest = "/tmp/modules";

// Debian's headers tree (linux-headers-amd64) as the build directory of the
// running kernel's release, and a kernel version line naming that tree's
// release (the service caches only modules built from a package whose
// version line and headers agree). Call it after the service has started:
// the service keeps the machine's /proc.
void layBuildTree(Sandbox& sb) {
    e2e::KernelLayout kernel = e2e::layKernel(sb, e2e::ModulesDep::Absolute);
    e2e::linkDebianBuildTree(sb, kernel.release);
}

std::vector<std::string> requestLines(const BuildService& service, size_t atLeast) {
    std::vector<std::string> lines;
    for (const auto& request : service.requests(atLeast)) {
        std::string line = request.requestLine;
        line = line.substr(0, line.find('?'));
        lines.push_back(line + " " + request.status);
    }
    return lines;
}

TEST(ModuleBuild, FromTheHeadersToAnInstalledModuleThenFromTheCache) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Buagent);  // a run without arguments retrieves a backupdriver module
        e2e::mapServiceHosts(sb);
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        layBuildTree(sb);

        Result built = sb.run({"--no-scripts", "--dest", kDest});
        std::string out = e2e::withoutSpinner(built.out);
        EXPECT_EQ(built.status, 0) << out << built.err;
        EXPECT_EQ(built.err, "");
        EXPECT_TRUE(
            out.starts_with("Checking for binary module\n\nNo binary module found\n"
                            "Gathering kernel information\n"
                            "Gathering kernel information complete.\n"
                            "Creating kernel headers package\n"))
            << out;
        EXPECT_NE(out.find("\nCompressing...\nStarting module build...\n"), std::string::npos)
            << out;
        EXPECT_TRUE(out.ends_with("\nSaving kernel module to '" + kDest +
                                  "/backupdriver.ko'\nKernel module is now installed.\n\n"))
            << out;
        // The indicator showed the build's progress: a stage of the job from
        // the status pages. (Which stages a poll a second apart meets
        // depends on how fast the build is.)
        std::vector<std::string> shown = e2e::readConsole(built.out).statuses;
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                                [](const std::string& status) {
                                    return status == "Queued" ||
                                           status == "Unpacking kernel headers" ||
                                           status == "Compiling module";
                                }))
            << testing::PrintToString(shown) << "\n"
            << service.log();

        EXPECT_EQ(sb.list(kDest), std::vector<std::string>{"backupdriver.ko"});
        Result modinfo = sb.runProgram({"/sbin/modinfo", "-F", "name", kDest + "/backupdriver.ko"});
        EXPECT_EQ(modinfo.out, "keldra_sample\n");
        // Nothing of the package is left.
        for (const std::string& name : sb.list("/tmp")) {
            EXPECT_FALSE(name.starts_with("keldra-tesk")) << name;
        }
        std::vector<std::string> lines = requestLines(service, 3);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], "GET /cache-module.php 200");
        EXPECT_EQ(lines[1], "POST /process.php 302");
        EXPECT_EQ(lines.back(), "GET /download.php 200");

        // The next run for this kernel is served from the cache.
        std::string first = sb.read(kDest + "/backupdriver.ko");
        sb.remove(kDest);
        Result cached = sb.run({"--no-scripts", "--dest", kDest});
        EXPECT_EQ(cached.status, 0) << cached.out;
        // The lookup's line end, then the installed module.
        EXPECT_EQ(e2e::withoutSpinner(cached.out),
                  "Checking for binary module\n\n\nSaving kernel module to '" + kDest +
                      "/backupdriver.ko'\nKernel module is now installed.\n");
        EXPECT_TRUE(sb.read(kDest + "/backupdriver.ko") == first);
        auto requests = service.requests(lines.size() + 1);
        EXPECT_NE(requests.back().note.find(" hit backupdriver.ko"), std::string::npos)
            << requests.back().note;
    });
}

// On a terminal the upload shows the transfer meter; elsewhere it does not.
TEST(ModuleBuild, TheUploadShowsItsMeterOnATerminalOnly) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb);
        // A prepared result keeps this test quick: the upload is what counts.
        sb.mkdirs("/tmp/prepared");
        sb.write("/tmp/prepared/lumo.ko", e2e::sampleModuleBytes());
        BuildService service(e2e::ServiceSettings().withPrepared("/tmp/prepared"));
        ASSERT_TRUE(service.start(sb));
        layBuildTree(sb);

        Result terminal = sb.runOnTerminal({"--no-binary", "--no-scripts", "--dest", kDest}, "");
        EXPECT_EQ(terminal.status, 0) << terminal.out;
        EXPECT_NE(terminal.out.find("\ruploading kernel package"), std::string::npos)
            << terminal.out;
        // The meter's line ends before the build is followed.
        EXPECT_NE(terminal.out.find(" ETA\r\nStarting module build...\r\n"), std::string::npos)
            << testing::PrintToString(terminal.out);

        sb.remove(kDest);
        Result plain = sb.run({"--no-binary", "--no-scripts", "--dest", kDest});
        EXPECT_EQ(plain.status, 0) << plain.out;
        EXPECT_EQ(plain.out.find("uploading kernel package"), std::string::npos) << plain.out;
        EXPECT_TRUE(sb.read(kDest + "/lumo.ko") == e2e::sampleModuleBytes());
    });
}

}  // namespace
