// The front end through the real binary: banner, usage in each host shape,
// scanner errors, start-up defaults and the exit statuses of the entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

// Every expected usage below starts with this banner, and a version request prints it alone, so a
// change here changes every shape's expected output.
const std::string kBanner =
    "keldra-setup (Keldra Backup Setup/Custom kernel installer) 3.12.1 build 14637\n"
    "Build Date: 2011/07/13 14:33:22\n"
    "Copyright (c) Keldra Software. All rights reserved.\n"
    "---\n";

// Shown in the buagent, agent, lumo, and agent and server shapes; the lumo shape has it without
// the agent setting lines that follow it elsewhere.
const std::string kAgentLines =
    "Agent options:\n"
    "--------------\n"
    "\t--get-module           : Retrieve a kernel module\n"
    "\t--no-scripts           : Dont run internal scripts for kernel module\n"
    "\t--tarball-only <file>  : Build a tarball only\n"
    "\t--custom-version [major].[minor].[build]-[release]\n"
    "\t--experimental         : Get an experimental driver\n"
    "\t--module-type [lumo|backupdriver]\n"
    "\t--dest <destination>   : Destination for the kernel module\n"
    "\t--kernel-dir <source>  : Specify the kernel directory\n"
    "\t--test-connection      : Tests the connection to the servers\n"
    "\t--no-binary            : build everything, dont use a pre-built binary module\n"
    "\t--binary-only          : Get a binary module only, dont build a module from headers\n"
    "\t--silent               : Operate silently\n";

// Kept apart from kAgentLines because the lumo shape prints the agent block without these three
// lines.
const std::string kAgentSettingLines =
    "\t--agent-port           : Set the port that the agent listens on\n"
    "\t--agent-bind-addr      : Set the bind address for the agent\n"
    "\t--get-agent-bind-addr  : Get the bind address for the agent\n";

// Follows the agent blocks in every shape that has them, including lumo.
const std::string kBetaLine = "\t--beta                 : Retrieve a beta driver (if it exists)\n";

// Only the shapes with an agent host (agent, and agent and server) list the key options; buagent
// alone does not.
const std::string kKeyLines =
    "\t--get-key <url>        : Retrieve a key from a orvixserver\n"
    "\tValid Key urls:\n"
    "\t\thttps://<server>:<port>\n"
    "\t\thttps://<server>\n"
    "\t\thttp://<server>:<port>\n"
    "\t\thttp://<server>\n"
    "\t\t<server>:<port> (http assumed)\n"
    "\t\t<server>        (http assumed)\n"
    "\t--remove-key <name>    : Remove a key\n"
    "\t--list-keys            : Lists all installed keys\n"
    "\t--stdin-key            : Enters a key from stdin\n"
    "\t--key-filename <name>  : The name of the key file. Generated if none specified\n";

// Shared by the server, console and agent and server shapes, and by buagent beside a server; it is
// always the last block of a usage.
const std::string kServerLines =
    "Server options:\n"
    "---------------\n"
    "\t--user <username>      : Sets the username for the orvix server\n"
    "\t--pass <password>      : Sets the password for the orvix server\n"
    "\t--http-port <port>     : Sets the http port for the orvix server\n"
    "\t--https-port <port>    : Sets the https port for the orvix server\n"
    "\t--force <port>         : Force setting of values\n"
    "\t--get-https-port       : Returns the currently configured https port\n"
    "\t--get-http-port        : Returns the currently configured http port\n"
    "\t--set-max-mem          : Sets the maximum memory the server should acquire\n"
    "\t              Ex: --max-mem 256m : Allocates 256 megabytes for the server\n"
    "\t                  --max-mem 1g   : Allocates   1 gigabyte for the server\n";

// Comes straight after the header in every shape, so even a bare host lists these two options.
const std::string kCommon = "\t--version\n\t--help\n";
// Every shape uses the lumo header except buagent alone; a buagent configuration beside a server
// falls back to it.
const std::string kLumoHeader = "Builds lumo kernel modules\n";
const std::string kBackupdriverHeader = "Builds backupdriver kernel modules\n";

// One host configuration: a name used in failure messages and by usageOf, the hosts installed in
// the sandbox before a run, and the exact stdout expected for --help.
struct UsageShape {
    const char* name;
    std::vector<Host> hosts;
    std::string usage;
};

// Each expected usage concatenates blocks in the fixed order banner, header, common, agent, agent
// settings, beta, keys, server, so the order of the + terms mirrors the order the tool prints them
// in.
std::vector<UsageShape> usageShapes() {
    return {
        {"bare", {Host::Bare}, kBanner + kLumoHeader + kCommon},
        {"buagent",
         {Host::Buagent},
         kBanner + kBackupdriverHeader + kCommon + kAgentLines + kAgentSettingLines + kBetaLine},
        {"agent",
         {Host::Agent},
         kBanner + kLumoHeader + kCommon + kAgentLines + kAgentSettingLines + kBetaLine +
             kKeyLines},
        {"server", {Host::Server}, kBanner + kLumoHeader + kCommon + kServerLines},
        {"console", {Host::Console}, kBanner + kLumoHeader + kCommon + kServerLines},
        {"lumo", {Host::Lumo}, kBanner + kLumoHeader + kCommon + kAgentLines + kBetaLine},
        {"agent and server",
         {Host::Agent, Host::Server},
         kBanner + kLumoHeader + kCommon + kAgentLines + kAgentSettingLines + kBetaLine +
             kKeyLines + kServerLines},
        // A buagent configuration beside a server program is not a buagent host.
        {"buagent and server",
         {Host::Buagent, Host::Server},
         kBanner + kLumoHeader + kCommon + kServerLines},
    };
}

// The usage text of the shape called `name`.
std::string usageOf(const std::string& name) {
    // Linear search by name over a freshly built table; names are compared as strings.
    for (const UsageShape& shape : usageShapes()) {
        if (name == shape.name) {
            return shape.usage;
        }
    }
    // An unknown name records a nonfatal failure and returns an empty string, so the caller's
    // comparison fails as well instead of the test stopping here.
    ADD_FAILURE() << "no usage shape " << name;
    return {};
}

// The version flag wins over whatever follows: the trailing unknown option draws no error, stdout
// is the banner alone and the status is 0, for the short flag and the abbreviation --vers alike.
TEST(FrontEnd, VersionBanner) {
    e2e::inSandbox([](Sandbox& sb) {
        for (const char* flag : {"--version", "-v", "--vers"}) {
            Result r = sb.run({flag, "--no-such-option-after-it"});
            EXPECT_EQ(r.out, kBanner) << flag;
            EXPECT_EQ(r.err, "") << flag;
            EXPECT_EQ(r.status, 0) << flag;
        }
    });
}

// Each shape gets a fresh sandbox so the hosts installed for one shape never leak into the next;
// the hosts are installed in their listed order before --help runs.
TEST(FrontEnd, HelpShowsTheUsageOfEachHostShape) {
    for (const UsageShape& shape : usageShapes()) {
        e2e::inSandbox([&shape](Sandbox& sb) {
            for (Host host : shape.hosts) {
                sb.host(host);
            }
            Result r = sb.run({"--help"});
            EXPECT_EQ(r.out, shape.usage) << shape.name;
            EXPECT_EQ(r.status, 0) << shape.name;
        });
    }
}

// With no arguments every shape exits 1; all shapes but buagent print their usage, while buagent
// alone starts a retrieval whose output is checked only by its first line, since the rest depends
// on the failed network step.
TEST(FrontEnd, NoArgumentsPrintsUsageExceptOnABuagentOnlyHost) {
    for (const UsageShape& shape : usageShapes()) {
        e2e::inSandbox([&shape](Sandbox& sb) {
            for (Host host : shape.hosts) {
                sb.host(host);
            }
            Result r = sb.run({});
            EXPECT_EQ(r.status, 1) << shape.name;
            // Shapes are told apart by name, so renaming the buagent entry in usageShapes would
            // send it down the usage branch.
            if (std::string(shape.name) == "buagent") {
                // Retrieving a module is the default there (and there is
                // no build service to reach in the sandbox).
                EXPECT_EQ(r.out.find("Agent options:"), std::string::npos) << r.out;
                EXPECT_TRUE(r.out.starts_with("Checking for binary module\n")) << r.out;
            } else {
                EXPECT_EQ(r.out, shape.usage) << shape.name;
            }
        });
    }
}

// Runs on a server host, so every scanner error goes to stderr with the server usage on stdout and
// status 1.
TEST(FrontEnd, ScannerErrorsPrintTheirLineAndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // --dest with no value is reported under its short letter -d; --agent-port, not offered on a
    // server host, is reported as the unknown short option -j; an unknown long option and the
    // prefix --get-h, which matches both --get-https-port and --get-http-port, both get the
    // missing-options line.
    const std::vector<Case> cases = {
        {{"--dest"}, "Option -d requires an argument.\n"},
        {{"-x"}, "Unknown option `-x'.\n"},
        {{"--agent-port"}, "Unknown option `-j'.\n"},
        {{"--no-such-option"}, "One or more options missing\n"},
        {{"--get-h"}, "One or more options missing\n"},
    };
    e2e::inSandbox([&cases](Sandbox& sb) {
        sb.host(Host::Server);
        std::string usage = usageOf("server");
        for (const Case& c : cases) {
            Result r = sb.run(c.args);
            EXPECT_EQ(r.err, c.err) << c.args[0];
            EXPECT_EQ(r.out, usage) << c.args[0];
            EXPECT_EQ(r.status, 1) << c.args[0];
        }
    });
}

// Each run is a separate process in one agent sandbox. The module-type check is case sensitive, so
// "Lumo" is refused, and a malformed custom version is refused before the missing operation is
// noticed, since v3 alone gets the format error and not the operation message.
TEST(FrontEnd, InvalidOptionValues) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        Result r = sb.run({"--module-type", "Lumo", "--get-module"});
        EXPECT_EQ(r.out, "ERROR: Valid arguments to --module-type are backupdriver or lumo\n");
        EXPECT_EQ(r.status, 1);

        r = sb.run({"--custom-version", "v3"});
        EXPECT_EQ(r.out,
                  "ERROR: --custom-version argument must be in the form of x.x.x-xxxx\n"
                  "  where x is a number. Contact support for a valid driver version\n");
        EXPECT_EQ(r.status, 1);

        // A valid custom version alone is no operation.
        r = sb.run({"--custom-version", "3.12.1-100"});
        EXPECT_EQ(r.out, "You must specify an operation to complete\n" + usageOf("agent"));
        EXPECT_EQ(r.status, 1);

        // An invalid --agent-debug value only prints its line and the run goes on, so it still
        // ends with the missing-operation message and the usage.
        r = sb.run({"--agent-debug", "yes"});
        EXPECT_EQ(r.out,
                  "Invalid option for --agent-debug\n"
                  "You must specify an operation to complete\n" +
                      usageOf("agent"));
        EXPECT_EQ(r.status, 1);
    });
}

// --pass without --user is refused with the usage after the error on stdout and status 1.
TEST(FrontEnd, PasswordWithoutUserIsAnError) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        Result r = sb.run({"--pass", "secret"});
        EXPECT_EQ(r.out, "ERROR: username and password must both be set\n" + usageOf("server"));
        EXPECT_EQ(r.status, 1);
    });
}

// --user without --pass makes the tool prompt on stdin. Each counted character echoes one
// asterisk; an empty first entry stops after the first prompt, and end of input at the verify
// prompt counts as an empty entry. No input here yields a matching non-empty pair, so every case
// exits 1.
TEST(FrontEnd, PasswordPromptFromStandardInput) {
    struct Case {
        const char* input;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", "Password: \nYou must enter a password\n"},
        {"\n", "Password: \nYou must enter a password\n"},
        {"abc1\n", "Password: ****\n  Verify: \nYou must enter a password\n"},
        {"abc1\nabc2\n", "Password: ****\n  Verify: ****\nPasswords do not match\n"},
        // Only letters and digits count: "a-b c!" is "abc".
        {"a-b c!\nab\n", "Password: ***\n  Verify: **\nPasswords do not match\n"},
    };
    e2e::inSandbox([&cases](Sandbox& sb) {
        sb.host(Host::Server);
        for (const Case& c : cases) {
            Result r = sb.run({"--user", "admin"}, c.input);
            EXPECT_EQ(r.out, c.out) << c.input;
            EXPECT_EQ(r.status, 1) << c.input;
        }
    });
}

// On a terminal, line ends are written as \r\n and a backspace after a counted character echoes
// "\b \b" to erase its asterisk. Trace: a and b echo **, the backspace erases one, c adds *, ! is
// ignored, \r ends the entry as "ac"; the verify entry begins with a backspace that writes
// nothing, then xyz gives ***, and "xyz" differs from "ac".
TEST(FrontEnd, PasswordPromptOnATerminal) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        // Two characters, backspace, a third, punctuation ignored; a backspace
        // with nothing typed writes nothing; then the verification differs.
        Result r = sb.runOnTerminal({"--user", "admin"}, std::string("ab\bc!\r") + "\bxyz\r");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Password: **\b \b*\r\n  Verify: ***\r\nPasswords do not match\r\n");
    });
}

// --debug prints its marker first, and debug lines interleave with ordinary messages in argument
// order: the --dest trace, then the stray word, then the retrieval. Only this prefix is checked,
// because what follows depends on the failed network step.
TEST(FrontEnd, DebugTraceComesInOrderWithTheMessages) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        Result r = sb.run({"--debug", "--dest", "/tmp/mods", "--get-module", "extra"});
        EXPECT_TRUE(
            r.out.starts_with("DEBUG!!\n"
                              "debug: Setting new destination directory: /tmp/mods\n\n"
                              "Non-option argument extra\n"
                              "debug: Retrieving kernel module\n"))
            << r.out;
    });
}

}  // namespace

namespace {

// One sandbox is changed step by step, so each check depends on the state the earlier steps left.
TEST(FrontEnd, ComponentTestsFollowThePaths) {
    e2e::inSandbox([](Sandbox& sb) {
        // A dangling link is no server program.
        sb.mkdirs("/usr/sbin/keldra/bin");
        sb.symlink("/nowhere/orvixserver", "/usr/sbin/keldra/bin/orvixserver");
        EXPECT_EQ(sb.run({"--help"}).out, usageOf("bare"));
        // lumo counts only without /usr/sbin/keldra.
        sb.host(Host::Lumo);
        EXPECT_EQ(sb.run({"--help"}).out, usageOf("bare"));
        // Removing the install directory turns the same lumo host into the lumo shape.
        sb.remove("/usr/sbin/keldra");
        EXPECT_EQ(sb.run({"--help"}).out, usageOf("lumo"));
        // The base directory override does not change what is installed.
        EXPECT_EQ(sb.run({"--dev-test-paths", "/tmp/base", "--help"}).out, usageOf("lumo"));
    });
}

// --stdin-key is refused without --key-filename even when another operation (--list-keys) is
// given; the refusal line is the whole stdout and the status is 1.
TEST(FrontEnd, StdinKeyNeedsAKeyFilename) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        Result r = sb.run({"--stdin-key", "--list-keys"}, "key\n");
        EXPECT_EQ(r.out, "--stdin-key requires --key-filename as an argument\n");
        EXPECT_EQ(r.status, 1);
    });
}

}  // namespace

namespace {

// Options that ask for a kernel module start the retrieval; the options that
// only shape a retrieval are no operation of their own.
TEST(FrontEnd, ModuleOptionsStartRetrievalOrNothing) {
    // With no kernel tree in the sandbox, a build from the headers stops
    // early (and then names the host distribution's headers package).
    const std::string building = "Unable to find a valid source directory.";
    // A retrieving case: its arguments, and a whole line its output must contain.
    struct Retrieving {
        std::vector<std::string> args;
        std::string shows;  // a line a retrieval with no service to reach prints
    };
    // -[ behaves like --binary-only and stops at the binary lookup; the build-based options stop
    // at the missing kernel tree; --test-connection names the address it was given.
    const std::vector<Retrieving> retrieving = {
        {{"--get-module"}, building},
        {{"-["}, "No binary module found"},
        {{"--binary-only"}, "No binary module found"},
        {{"--tarball-only", "/tmp/pkg.tgz"}, building},
        {{"--test-connection"}, "Failed to connect to '127.0.0.1:9'"},
        {{"--no-binary"}, building},
        {{"--beta"}, building},
        {{"--header-only"}, building},
    };
    // Each of these options takes its value but asks for no work, so the run ends with the
    // missing-operation message and the agent usage.
    const std::vector<std::vector<std::string>> shaping = {
        {"--no-scripts"},
        {"--arch", "i686"},
        {"--dest", "/tmp/mods"},
        {"--kernel-dir", "/usr/src"},
        {"--experimental"},
        {"--module-type", "lumo"},
        {"--host", "builder"},
        {"--custom-version", "3.12.1-100"},
        {"--silent"},
    };
    e2e::inSandbox([&](Sandbox& sb) {
        sb.host(Host::Agent);
        for (const Retrieving& c : retrieving) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--host", "127.0.0.1:9"});  // nothing listens there
            Result r = sb.run(args);
            // The expected message is matched as a whole line anywhere in stdout, since the lines
            // before it vary by case.
            EXPECT_NE(r.out.find("\n" + c.shows + "\n"), std::string::npos) << args[0] << r.out;
            EXPECT_EQ(r.status, 1) << args[0];
        }
        for (const auto& args : shaping) {
            Result r = sb.run(args);
            EXPECT_EQ(r.out, "You must specify an operation to complete\n" + usageOf("agent"))
                << args[0];
            EXPECT_EQ(r.status, 1) << args[0];
        }
        // On a buagent-only host every run retrieves a module.
        sb.remove("/usr/sbin/keldra");
        sb.host(Host::Buagent);
        Result r = sb.run({"--silent", "--host", "127.0.0.1:9"});
        EXPECT_NE(r.out.find("\n" + building + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1);
    });
}

}  // namespace
