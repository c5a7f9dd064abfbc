// Pre-built modules end to end: the real binary identifies the kernel,
// asks the real build service for a ready-made module and installs it
// whole, or says that there is none.
#include <gtest/gtest.h>

#include "build_service.h"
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
const std::string kNoModule = "No binary module found\n";
// What a build from the headers says when the host has no kernel tree.
const std::string kNoTree = "\nUnable to find a valid source directory.\n";
const std::string kRestartHint = "Use '/etc/init.d/orvix-agent restart' to load the new driver\n";

// Each slot of the cache holds the sample module under a name of its own, so
// the installed name shows which slot answered.
struct Slot {
    ModuleType type;
    bool beta;
    std::string name;
};
const Slot kLumo{ModuleType::Lumo, false, "lumo.ko"};
const Slot kLumoBeta{ModuleType::Lumo, true, "lumo-beta.ko"};
const Slot kBackup{ModuleType::Backupdriver, false, "backupdriver.ko"};
const Slot kBackupBeta{ModuleType::Backupdriver, true, "backupdriver-beta.ko"};
const Slot kSlots[] = {kLumo, kLumoBeta, kBackup, kBackupBeta};

void seedAllSlots(Sandbox& sb, const BuildService& service, const std::string& procVersionLine) {
    for (const Slot& slot : kSlots) {
        service.cacheAdd(sb, e2e::sampleModulePath(), procVersionLine, slot.type, slot.beta,
                         slot.name);
    }
}

// What the lookup prints when `kernel` has no modules.dep.
std::string depMissingLine(const e2e::KernelLayout& kernel) {
    return "Could not open '" + kernel.depPath + "': No such file or directory\n";
}

std::string installed(const std::string& path) {
    return "\nSaving kernel module to '" + path + "'\nKernel module is now installed.\n";
}

TEST(ModulePrebuilt, InstalledWholeFromTheMatchingSlot) {
    e2e::inSandbox([](Sandbox& sb) {
        e2e::mapServiceHosts(sb);
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        seedAllSlots(sb, service, std::string(e2e::kProcVersionLine));
        const std::string module = e2e::sampleModuleBytes();
        ASSERT_FALSE(module.empty());

        const std::string keldra = "/lib/modules/keldra";
        const std::string buagent = "/lib/modules/buagent";
        const std::string tmp = "/tmp/modules";
        struct Case {
            Host host;
            ModulesDep dep;
            std::vector<std::string> args;
            Slot slot;  // the slot the lookup must ask for
            std::string dest;
        };
        const Case cases[] = {
            {Host::Agent, ModulesDep::Absolute, {"--get-module", "--dest", tmp}, kLumo, tmp},
            {Host::Agent, ModulesDep::Relative, {"--get-module"}, kLumo, keldra},
            {Host::Agent, ModulesDep::Absolute, {"--beta"}, kLumoBeta, keldra},
            {Host::Agent,
             ModulesDep::Relative,
             {"--get-module", "--module-type", "backupdriver"},
             kBackup,
             keldra},
            // A buagent-only host retrieves a backupdriver module by default.
            {Host::Buagent, ModulesDep::Absolute, {}, kBackup, buagent},
            {Host::Buagent, ModulesDep::Missing, {"--beta"}, kBackupBeta, buagent},
            {Host::Buagent, ModulesDep::Relative, {"--module-type", "lumo"}, kLumo, buagent},
        };
        size_t served = 0;
        for (const Case& c : cases) {
            std::string command;
            for (const std::string& arg : c.args) {
                command += " " + arg;
            }
            SCOPED_TRACE(command + (c.host == Host::Buagent ? " on a buagent host" : "") +
                         (c.dep == ModulesDep::Missing ? " without modules.dep" : ""));
            sb.remove("/usr/sbin/keldra");
            sb.remove("/etc/buagent");
            sb.host(c.host);
            e2e::KernelLayout kernel = e2e::layKernel(sb, c.dep);
            // A longer module of the same name from an earlier run is
            // replaced whole.
            sb.write(c.dest + "/" + c.slot.name, module + module);

            Result r = sb.run(c.args);
            e2e::Console console = e2e::readConsole(r.out);
            std::string expected = kChecking;
            if (c.dep == ModulesDep::Missing) {
                expected += depMissingLine(kernel);
            }
            // The lookup ends the indicator's line.
            expected += "\n" + installed(c.dest + "/" + c.slot.name);
            // The hint is for hosts with the full agent.
            if (c.host == Host::Agent) {
                expected += kRestartHint;
            }
            EXPECT_EQ(console.text, expected);
            EXPECT_EQ(console.completions, 1);
            EXPECT_FALSE(console.statuses.empty());
            for (const std::string& status : console.statuses) {
                EXPECT_EQ(status, "Waiting");
            }
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);

            // Nothing but the module in the destination: no temporary file.
            EXPECT_EQ(sb.list(c.dest), std::vector<std::string>{c.slot.name});
            EXPECT_TRUE(sb.read(c.dest + "/" + c.slot.name) == module) << "the module differs";

            auto requests = service.requests(++served);
            ASSERT_EQ(requests.size(), served);
            EXPECT_EQ(requests.back().requestLine,
                      "GET " + e2e::lookupPath(sb, kernel, c.slot.type, c.slot.beta));
            EXPECT_EQ(requests.back().status, "200");
            EXPECT_TRUE(requests.back().note.ends_with(" hit " + c.slot.name))
                << requests.back().note;
            sb.remove(c.dest);
        }
    });
}

TEST(ModulePrebuilt, SilentRunPrintsNoMessage) {
    e2e::inSandbox([](Sandbox& sb) {
        e2e::mapServiceHosts(sb);
        sb.host(Host::Agent);
        e2e::layKernel(sb, ModulesDep::Relative);
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        seedAllSlots(sb, service, std::string(e2e::kProcVersionLine));

        Result r = sb.run({"--get-module", "--silent"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sb.list("/lib/modules/keldra"), std::vector<std::string>{"lumo.ko"});
        EXPECT_TRUE(sb.read("/lib/modules/keldra/lumo.ko") == e2e::sampleModuleBytes());
    });
}

// Without a module for this kernel the run goes on to build one, which
// fails here: the sandbox has no kernel tree.
TEST(ModulePrebuilt, NoModuleForThisKernel) {
    e2e::inSandbox([](Sandbox& sb) {
        e2e::mapServiceHosts(sb);
        sb.host(Host::Agent);
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        // The cache holds modules for another kernel only.
        seedAllSlots(sb, service, "Linux version 6.1.0-57-amd64 (another kernel)");
        e2e::KernelLayout kernel = e2e::layKernel(sb, ModulesDep::Absolute);
        const std::string lookup = "GET " + e2e::lookupPath(sb, kernel, ModuleType::Lumo, false);

        struct Case {
            std::vector<std::string> args;
            std::string out;                     // the output begins with this
            bool buildTried;                     // then the build from the headers is tried
            std::vector<std::string> requested;  // what the service saw of this run
        };
        const Case cases[] = {
            {{"--binary-only"}, kChecking + "\n" + kNoModule, false, {lookup}},
            {{"--get-module"}, kChecking + "\n" + kNoModule, true, {lookup}},
            // No lookup at all.
            {{"--no-binary"}, "Gathering kernel information\n", true, {}},
        };
        size_t served = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args.front());
            Result r = sb.run(c.args);
            std::string out = e2e::withoutSpinner(r.out);
            if (c.buildTried) {
                EXPECT_TRUE(out.starts_with(c.out)) << out;
                EXPECT_NE(out.find(kNoTree), std::string::npos) << out;
            } else {
                EXPECT_EQ(out, c.out);
            }
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(sb.exists("/lib/modules/keldra"));

            served += c.requested.size();
            auto requests = service.requests(served);
            ASSERT_EQ(requests.size(), served);
            for (size_t i = 0; i < c.requested.size(); ++i) {
                const BuildService::Request& request = requests[served - c.requested.size() + i];
                EXPECT_EQ(request.requestLine, c.requested[i]);
                EXPECT_TRUE(request.note.ends_with(" miss")) << request.note;
            }
        }
    });
}

}  // namespace
