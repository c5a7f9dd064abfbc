// A build service that answers wrongly, through the real service's fault
// scenarios: the tool says what went wrong, fails the run, and never leaves
// a module (or part of one, or a temporary file) where a good one belongs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "build_service.h"
#include "hostile_peers.h"
#include "module_host.h"
#include "module_output.h"
#include "sandbox.h"

namespace {

using e2e::BuildService;
using e2e::Host;
using e2e::ModulesDep;
using e2e::ModuleType;
using e2e::Result;
using e2e::Sandbox;

const std::string kChecking = "Checking for binary module\n";
// The lookup ends the indicator's line once the service has closed the
// connection cleanly.
const std::string kLookedUp = kChecking + "\n";
// Without a module the run goes on to build one from the kernel headers,
// and stops at once: the sandbox has no kernel tree.
const std::string kNoModule = "No binary module found\n";
const std::string kNoTree = "\nUnable to find a valid source directory.\n";
const std::string kDest = "/tmp/modules";
// A module that an earlier run installed under the name the scenarios use.
const std::string kOldName = "scenario.ko";
const std::string kOldModule = "the module of an earlier run\n";

std::string installed(const std::string& path) {
    return "\nSaving kernel module to '" + path +
           "'\nKernel module is now installed.\n"
           "Use '/etc/init.d/orvix-agent restart' to load the new driver\n";
}

// The module the service's scenarios send (200 of its 23-byte lines), or
// that text continued or cut to `size` bytes.
std::string scenarioModule(size_t size = 200 * 23) {
    const std::string line = "keldra scenario module\n";
    std::string module;
    while (module.size() < size) {
        module += line;
    }
    module.resize(size);
    return module;
}

struct FaultCase {
    std::string scenario;  // empty: normal replies
    std::string out;       // standard output without the indicator
    std::string err;
    int status;
    std::string name = {};  // the module installed, if any
    std::string module = {};
    std::string dest = kDest;
};

// Runs each case against a service of its own on its own port; the cache
// holds the sample module for this kernel as lumo.ko.
void runCases(Sandbox& sb, const std::vector<FaultCase>& cases) {
    sb.host(Host::Agent);
    e2e::mapServiceHosts(sb);
    e2e::KernelLayout kernel = e2e::layKernel(sb, ModulesDep::Relative);
    int port = 10000;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.scenario.empty() ? c.dest : c.scenario);
        BuildService service(e2e::ServiceSettings().onPort(++port).withScenario(c.scenario));
        ASSERT_TRUE(service.start(sb));
        service.cacheAdd(sb, e2e::sampleModulePath(), kernel.procVersionLine, ModuleType::Lumo,
                         false, "lumo.ko");
        sb.remove(kDest);
        sb.write(kDest + "/" + kOldName, kOldModule);
        const std::vector<std::string> tmpBefore = sb.list("/tmp");

        Result r = sb.run(
            {"--get-module", "--host", "keldra-build:" + std::to_string(port), "--dest", c.dest});
        std::string out = e2e::withoutSpinner(r.out);
        if (c.out.ends_with(kNoModule)) {
            EXPECT_TRUE(out.starts_with(c.out)) << out;
            EXPECT_NE(out.find(kNoTree), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);

        std::vector<std::string> names{kOldName};
        if (!c.name.empty() && c.name != kOldName) {
            names.push_back(c.name);
            std::sort(names.begin(), names.end());
        }
        EXPECT_EQ(sb.list(kDest), names);
        if (c.name.empty() || c.dest != kDest) {
            EXPECT_EQ(sb.read(kDest + "/" + kOldName), kOldModule);
        } else {
            std::string got = sb.read(kDest + "/" + c.name);
            EXPECT_EQ(got.size(), c.module.size());
            EXPECT_TRUE(got == c.module) << "the installed module differs";
        }
        // Nothing escaped the destination, and the run left nothing in /tmp.
        EXPECT_FALSE(sb.exists("/etc/keldra-evil.ko"));
        EXPECT_EQ(sb.list("/tmp"), tmpBefore);
        // Lookups are not forwarded: the service saw exactly one request.
        auto requests = service.requests(1);
        ASSERT_EQ(requests.size(), 1u) << service.log();
        EXPECT_EQ(requests[0].requestLine,
                  "GET " + e2e::lookupPath(sb, kernel, ModuleType::Lumo, false));
    }
    sb.remove(kDest);
}

TEST(ModuleFaults, RepliesOutsideTheVocabulary) {
    e2e::inSandbox([](Sandbox& sb) {
        runCases(sb, {
                         {"wrong-protocol", kLookedUp, "Invalid header returned from server\n", 1},
                         {"location-last", kLookedUp, "Location header malformed\n", 1},
                         // Not a module: the lookup found none.
                         {"unknown-status", kLookedUp + kNoModule, "", 1},
                         {"bad-request", kLookedUp + kNoModule, "", 1},
                         {"redirect-lookup", kLookedUp + kNoModule, "", 1},
                         // 64 KiB of binary noise in place of a reply: no head ends in it.
                         {"garbage-reply", kLookedUp, "Header was null\n", 1},
                     });
    });
}

TEST(ModuleFaults, ModulesAreInstalledWholeOrNotAtAll) {
    e2e::inSandbox([](Sandbox& sb) {
        const std::string sample = e2e::sampleModuleBytes();
        runCases(
            sb,
            {
                {"attachment-no-name", kLookedUp, "unexpected filename\n", 1},
                {"attachment-no-size", kLookedUp, "no size specified in headers\n", 1},
                {"attachment-zero-size", kLookedUp, "incorrect size specified in headers\n", 1},
                {"attachment-path-name", kLookedUp,
                 "Refusing the module file name '../../../etc/keldra-evil.ko' sent by the build "
                 "service: it must be a plain file name\n",
                 1},
                {"short-body", kLookedUp,
                 "The module from the build service is incomplete: 1000 of 8192 bytes arrived\n",
                 1},
                // Quotes around the name are not part of it.
                {"attachment-quoted-name", kLookedUp + installed(kDest + "/quoted.ko"), "", 0,
                 "quoted.ko", scenarioModule()},
                // A module that arrives whole is good even when the service
                // drops the connection without a close alert; the indicator's
                // line then stays open.
                {"no-close-alert", kChecking + installed(kDest + "/lumo.ko"),
                 "SSL Error: Premature close\n", 0, "lumo.ko", sample},
                // Half the module, then the connection closed without a
                // close alert: what arrived is no module.
                {"cut-mid-reply", kChecking,
                 "SSL Error: Premature close\nThe module from the build service is incomplete: "
                 "2300 of 4600 bytes arrived\n",
                 1},
                // A destination whose parent is missing.
                {"",
                 kLookedUp + "\nSaving kernel module to '/tmp/modules/missing/deeper/lumo.ko'\n",
                 "unable to open destination file\n", 1, "", "", kDest + "/missing/deeper"},
            });
    });
}

// A destination that is full or read-only: the run fails with its reason,
// the module already there stays byte for byte, and no temporary file is
// left beside it.
TEST(ModuleFaults, AFullOrReadOnlyDestinationKeepsTheOldModule) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb);
        e2e::KernelLayout kernel = e2e::layKernel(sb, ModulesDep::Relative);
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        service.cacheAdd(sb, e2e::sampleModulePath(), kernel.procVersionLine, ModuleType::Lumo,
                         false, "lumo.ko");
        ASSERT_GT(e2e::sampleModuleBytes().size(), 16384u);

        struct Case {
            std::string dest;
            bool readOnly;
            std::string err;
        };
        const Case cases[] = {
            {"/tmp/full", false, "unable to write destination file\n"},
            {"/tmp/read-only", true, "unable to open destination file\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.dest);
            // Room for the old module, not for the new one.
            sb.mountTmpfs(c.dest, 16384);
            sb.write(c.dest + "/lumo.ko", kOldModule);
            if (c.readOnly) {
                sb.remountReadOnly(c.dest);
            }
            const std::vector<std::string> tmpBefore = sb.list("/tmp");
            Result r = sb.run({"--get-module", "--dest", c.dest});
            EXPECT_EQ(e2e::withoutSpinner(r.out),
                      kLookedUp + "\nSaving kernel module to '" + c.dest + "/lumo.ko'\n");
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(sb.list(c.dest), std::vector<std::string>{"lumo.ko"});
            EXPECT_EQ(sb.read(c.dest + "/lumo.ko"), kOldModule);
            EXPECT_EQ(sb.list("/tmp"), tmpBefore);
        }
    });
}

// Silent runs draw no indicator, and these replies take thousands of reads.
TEST(ModuleFaults, ReplySizeLimit) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb);
        e2e::layKernel(sb, ModulesDep::Relative);
        sb.mkdirs(kDest);

        // A reply of exactly 52,428,800 bytes, head included, is taken.
        BuildService atLimit(e2e::ServiceSettings().onPort(10443).withScenario("reply-at-limit"));
        ASSERT_TRUE(atLimit.start(sb));
        Result r =
            sb.run({"--get-module", "--silent", "--host", "keldra-build:10443", "--dest", kDest});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        auto requests = atLimit.requests(1);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].bytes, "52428800");
        const std::string module = sb.read(kDest + "/scenario.ko");
        // All of the reply but its head of a few header lines.
        EXPECT_GT(module.size(), 52428800u - 512);
        EXPECT_TRUE(module == scenarioModule(module.size())) << "the installed module differs";
        EXPECT_EQ(sb.list(kDest), std::vector<std::string>{"scenario.ko"});

        // One byte more is refused, and the module already there stays.
        BuildService over(e2e::ServiceSettings().onPort(10444).withScenario("oversize-reply"));
        ASSERT_TRUE(over.start(sb));
        sb.write(kDest + "/scenario.ko", kOldModule);
        r = sb.run({"--get-module", "--silent", "--host", "keldra-build:10444", "--dest", kDest});
        EXPECT_EQ(r.out, "");  // the run stopped while reading
        EXPECT_EQ(r.err, "Return data is too large for buffer\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(sb.list(kDest), std::vector<std::string>{"scenario.ko"});
        EXPECT_EQ(sb.read(kDest + "/scenario.ko"), kOldModule);
    });
}

// A service that takes the request and then goes quiet, for good or after a
// few bytes sent a second apart: the tool gives up once no byte has come for
// 60 seconds (counted from the last byte), installs nothing and leaves
// nothing in /tmp. Both run at once, so the test waits the bound once.
TEST(ModuleFaults, QuietServicesAreGivenUpOn) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb);
        e2e::KernelLayout kernel = e2e::layKernel(sb, ModulesDep::Relative);
        BuildService stall(e2e::ServiceSettings().onPort(10601).withScenario("stall-reply"));
        BuildService trickle(e2e::ServiceSettings().onPort(10602).withScenario("trickle-reply"));
        ASSERT_TRUE(stall.start(sb));
        ASSERT_TRUE(trickle.start(sb));
        sb.write(kDest + "/" + kOldName, kOldModule);
        const std::vector<std::string> tmpBefore = sb.list("/tmp");

        struct Case {
            const BuildService* service;
            double seconds;  // when the tool must give up
        };
        // The trickle's ten bytes take nine seconds.
        const Case cases[] = {{&stall, 60}, {&trickle, 69}};
        std::vector<std::vector<std::string>> runs;
        for (const Case& c : cases) {
            runs.push_back({"--get-module", "--host",
                            "keldra-build:" + std::to_string(c.service->port()), "--dest", kDest});
        }
        std::vector<e2e::TimedRun> results = e2e::runTogether(runs, 100);
        for (size_t i = 0; i < results.size(); ++i) {
            const Case& c = cases[i];
            const Result& r = results[i].result;
            SCOPED_TRACE(c.service->port());
            std::printf("port %d: status %d after %5.1f s: %s", c.service->port(), r.status,
                        results[i].seconds, r.err.c_str());
            EXPECT_EQ(e2e::withoutSpinner(r.out), kChecking);
            EXPECT_EQ(r.err, "SSL read problem\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_GE(results[i].seconds, c.seconds - 0.5);
            EXPECT_LT(results[i].seconds, c.seconds + 6);
            auto requests = c.service->requests(1);
            ASSERT_EQ(requests.size(), 1u) << c.service->log();
            EXPECT_EQ(requests[0].requestLine,
                      "GET " + e2e::lookupPath(sb, kernel, ModuleType::Lumo, false));
        }
        std::fflush(stdout);
        EXPECT_EQ(sb.list(kDest), std::vector<std::string>{kOldName});
        EXPECT_EQ(sb.read(kDest + "/" + kOldName), kOldModule);
        EXPECT_EQ(sb.list("/tmp"), tmpBefore);
    });
}

}  // namespace
