// The agent settings through the real binary on conf/agent_config under the
// base directory: port, bind address, debug switch and the bind address
// getter, with their messages, the file format and the ".bak" copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

// Every path is inside the sandbox; only --dev-test-paths, as the last test shows, makes the tool
// use another conf directory.
const std::string kConfDir = "/usr/sbin/keldra/conf";
const std::string kConfig = kConfDir + "/agent_config";
const std::string kBackup = kConfig + ".bak";
// The debug switch prints this notice after its own message, and --silent drops only that message,
// not this notice.
const std::string kAgentRestart =
    "The Keldra Orvix Agent must be restarted for these changes to take effect\n"
    "Use '/etc/init.d/orvix-agent restart' to restart.\n";

// One run on a file: the content before, the command line, and what the
// run must print, return and leave in the file (none: unchanged, no .bak).
struct Scenario {
    // Shown by SCOPED_TRACE, so a failure names the scenario it came from.
    const char* name;
    // Written as the whole file with mode 0640 before the run; for a refusal or a read-only run it
    // must also be the file afterwards.
    std::string before;
    std::vector<std::string> args;
    // Compared in full with standard output, so even a missing newline between two messages
    // counts.
    std::string out;
    int status;
    // When set, the run must also leave a .bak equal to `before`, keep mode 0640 and leave only
    // these two files in the directory.
    std::optional<std::string> after;
};

// Each scenario gets a fresh sandbox, so a file or backup left by one cannot satisfy the next;
// EXPECT keeps every check running after a miss.
void runScenarios(const std::vector<Scenario>& scenarios) {
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        e2e::inSandbox([&s](Sandbox& sb) {
            sb.host(Host::Agent);
            sb.write(kConfig, s.before, 0640);
            Result r = sb.run(s.args);
            EXPECT_EQ(r.out, s.out);
            // No scenario, refusals included, may write to standard error: every message, failures
            // too, goes to standard output.
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, s.status);
            if (s.after) {
                EXPECT_EQ(sb.read(kConfig), *s.after);
                EXPECT_EQ(sb.read(kBackup), s.before)
                    << "the backup holds the file before the save";
                // The file was written with 0640 above, so a save that recreated it with a default
                // mode fails here.
                EXPECT_EQ(sb.mode(kConfig), 0640u) << "the rewritten file keeps its mode";
                // Exactly two names: any temporary file the save uses must be gone once the run
                // ends.
                EXPECT_EQ(sb.list(kConfDir),
                          (std::vector<std::string>{"agent_config", "agent_config.bak"}));
            } else {
                // Refusals and the getter neither alter the file nor create a backup.
                EXPECT_EQ(sb.read(kConfig), s.before);
                EXPECT_EQ(sb.list(kConfDir), std::vector<std::string>{"agent_config"});
            }
        });
    }
}

// Each rewritten entry here is "LocalPort=<n> " with one trailing space. The port is read as a
// leading number, so "08080" and "8080x" both give 8080. An entry is appended only when no line
// starts with "LocalPort=". A last line without a newline gets one first, so "X=1" becomes
// "X=1\nLocalPort=1 \n". --silent drops the message but still saves.
TEST(AgentPort, RewritesEveryLocalPortLineOrAppendsOne) {
    runScenarios({
        {"every LocalPort= line",
         "LocalPort=1167\nDebug=1\nLocalPort=2\n",
         {"--agent-port", "8080"},
         "Agent port set\n",
         0,
         "LocalPort=8080 \nDebug=1\nLocalPort=8080 \n"},
        {"commented line does not count",
         "#LocalPort=1167\nX=1\n",
         {"--agent-port", "8080"},
         "Agent port set\n",
         0,
         "#LocalPort=1167\nX=1\nLocalPort=8080 \n"},
        {"leading zero",
         "LocalPort=1\n",
         {"--agent-port", "08080"},
         "Agent port set\n",
         0,
         "LocalPort=8080 \n"},
        {"trailing text",
         "LocalPort=1\n",
         {"--agent-port", "8080x"},
         "Agent port set\n",
         0,
         "LocalPort=8080 \n"},
        {"highest port",
         "",
         {"--agent-port", "65535"},
         "Agent port set\n",
         0,
         "LocalPort=65535 \n"},
        {"last line without newline stays a line of its own",
         "X=1",
         {"--agent-port", "1"},
         "Agent port set\n",
         0,
         "X=1\nLocalPort=1 \n"},
        {"silent", "LocalPort=1\n", {"--silent", "--agent-port", "2"}, "", 0, "LocalPort=2 \n"},
    });
}

// 0 and 65536 lie just outside 1..65535, -1 is negative, "abc" has no digits and the last exceeds
// any 64-bit integer; each gives the same messages, status 1 and an untouched file with no .bak.
TEST(AgentPort, RefusesPortsOutsideTheRangeWithoutTouchingTheFile) {
    std::vector<Scenario> scenarios;
    for (const char* port : {"0", "65536", "-1", "abc", "99999999999999999999"}) {
        scenarios.push_back({port,
                             "LocalPort=1167\n",
                             {"--agent-port", port},
                             "Invalid port rangeFailed to set agent port\n",
                             1,
                             std::nullopt});
    }
    runScenarios(scenarios);
}

// Switching off turns "Debug=1" into "# Debug=1" in place, or appends "#Debug=1" without the
// space; either way an empty line follows. Switching on replaces both comment forms with "Debug=1"
// plus an empty line, so each replaced line gains a newline: "# Debug=1\n\n#Debug=1\n" becomes
// "Debug=1\n\n\nDebug=1\n\n". "TRUE" counts like "true".
TEST(AgentDebug, SwitchesTheDebugEntryOnAndOff) {
    std::string setOut = "Agent debug logging set\n" + kAgentRestart;
    runScenarios({
        {"off replaces",
         "A=1\nDebug=1\nB=2\n",
         {"--agent-debug", "false"},
         setOut,
         0,
         "A=1\n# Debug=1\n\nB=2\n"},
        {"off appends", "A=1\n", {"--agent-debug", "false"}, setOut, 0, "A=1\n#Debug=1\n\n"},
        {"on replaces both comment forms",
         "# Debug=1\n\n#Debug=1\n",
         {"--agent-debug", "TRUE"},
         setOut,
         0,
         "Debug=1\n\n\nDebug=1\n\n"},
        {"on appends", "", {"--agent-debug", "true"}, setOut, 0, "Debug=1\n\n"},
        {"silent still shows the restart notice",
         "Debug=1\n",
         {"--silent", "--agent-debug", "true"},
         kAgentRestart,
         0,
         "Debug=1\n\n"},
    });
}

// Unlike the port, the address is written exactly as given, with no trailing space and no check of
// its form: "::1" and even an empty string are accepted.
TEST(AgentBindAddr, SetsTheAddressAsGiven) {
    runScenarios({
        {"replaces",
         "BindTo=1.2.3.4\nLocalPort=1\n",
         {"--agent-bind-addr", "10.0.0.5"},
         "Agent bind address set\n",
         0,
         "BindTo=10.0.0.5\nLocalPort=1\n"},
        {"appends",
         "LocalPort=1\n",
         {"--agent-bind-addr", "::1"},
         "Agent bind address set\n",
         0,
         "LocalPort=1\nBindTo=::1\n"},
        {"empty address",
         "BindTo=1.2.3.4\n",
         {"--agent-bind-addr", ""},
         "Agent bind address set\n",
         0,
         "BindTo=\n"},
    });
}

// A newline or carriage return anywhere is refused; the first address would otherwise add its own
// LocalPort=1 line to the file.
TEST(AgentBindAddr, RefusesLineBreaksSoNoLineCanBeInjected) {
    std::vector<Scenario> scenarios;
    for (const char* address : {"10.0.0.5\nLocalPort=1", "10.0.0.5\r", "\n"}) {
        scenarios.push_back({address,
                             "BindTo=1.2.3.4\nLocalPort=1167\n",
                             {"--agent-bind-addr", address},
                             "agent bind address must not contain line breaks\n"
                             "Failed to set agent bind address\n",
                             1,
                             std::nullopt});
    }
    runScenarios(scenarios);
}

// The file is read back in pieces of 4,095 bytes: the longest address is
// the one whose whole entry, "BindTo=" and line end included, fits one
// piece. It reads back unchanged and a following change leaves the file
// well-formed; anything longer is refused before the file is touched.
TEST(AgentBindAddr, OnlyAnAddressThatReadsBackWholeIsSet) {
    // 4095 bytes, less 7 for "BindTo=" and 1 for the newline, leaves 4087 characters.
    const std::string longest(4087, 'a');
    e2e::inSandbox([&longest](Sandbox& sb) {
        sb.host(Host::Agent);
        sb.write(kConfig, "BindTo=1.2.3.4\nLocalPort=1167\n", 0640);
        Result set = sb.run({"--agent-bind-addr", longest});
        EXPECT_EQ(set.out, "Agent bind address set\n");
        EXPECT_EQ(set.status, 0);
        // The getter must return all 4087 characters, showing that the entry came back in one
        // piece.
        Result got = sb.run({"--get-agent-bind-addr"});
        EXPECT_EQ(got.out, "Agent Bind Address: " + longest + "\n");
        // A further save rewrites the whole file, and the long entry must come out intact with the
        // port line after it.
        Result port = sb.run({"--agent-port", "8080"});
        EXPECT_EQ(port.status, 0);
        EXPECT_EQ(sb.read(kConfig), "BindTo=" + longest + "\nLocalPort=8080 \n");
    });
    std::vector<Scenario> scenarios;
    // 4088 is one character past the limit and 5000 far past it; both get the same refusal.
    for (size_t length : {4088u, 5000u}) {
        scenarios.push_back({"too long",
                             "BindTo=1.2.3.4\nLocalPort=1167\n",
                             {"--agent-bind-addr", std::string(length, 'a')},
                             "agent bind address must be at most 4087 characters\n"
                             "Failed to set agent bind address\n",
                             1,
                             std::nullopt});
    }
    runScenarios(scenarios);
}

TEST(AgentBindAddr, GetterPrintsTheValueOrFails) {
    runScenarios({
        {"value",
         "A=1\nBindTo=10.0.0.5\nBindTo=9.9.9.9\n",
         {"--get-agent-bind-addr"},
         "Agent Bind Address: 10.0.0.5\n",
         0,
         std::nullopt},
        {"last line without newline",
         "BindTo=10.0.0.5",
         {"--get-agent-bind-addr"},
         "Agent Bind Address: 10.0.0.5\n",
         0,
         std::nullopt},
        {"only a newline",
         "BindTo=\n",
         {"--get-agent-bind-addr"},
         "Agent Bind Address: \n\n",
         0,
         std::nullopt},
        {"no entry",
         "#BindTo=1.2.3.4\n",
         {"--get-agent-bind-addr"},
         "Could not retrieve bind address from configuration\n",
         1,
         std::nullopt},
        {"getter wins over setters",
         "BindTo=10.0.0.5\n",
         {"--agent-port", "2000", "--get-agent-bind-addr"},
         "Agent Bind Address: 10.0.0.5\n",
         0,
         std::nullopt},
    });
}

TEST(AgentConfig, AMissingFileIsReportedAndNeverCreated) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        // Only the empty conf directory exists, and both runs fail with status 1 and leave it
        // empty: neither a setter nor the getter creates the file or a backup.
        sb.mkdirs(kConfDir);
        Result set = sb.run({"--agent-port", "8080"});
        EXPECT_EQ(set.out,
                  "Could not open configuration file\nCould not read agent configuration file\n"
                  "Failed to set agent port\n");
        EXPECT_EQ(set.status, 1);
        Result get = sb.run({"--get-agent-bind-addr"});
        EXPECT_EQ(get.out,
                  "Could not open configuration file\nCould not read agent configuration file"
                  "Could not retrieve bind address from configuration\n");
        EXPECT_EQ(get.status, 1);
        EXPECT_TRUE(sb.list(kConfDir).empty());
    });
}

// One run with all three setters reads the file once and saves it three
// times; the backup then holds the state after the second save. Owner and
// mode of the file survive every save.
TEST(AgentConfig, CombinedSettersSaveInTurnAndKeepOwnerAndMode) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        sb.write(kConfig, "# agent\nLocalPort=1167\nDebug=1\n", 0600);
        // Owner 123 and group 456 are set so that the st_uid and st_gid checks below can tell a
        // kept owner from the sandbox's default; ASSERT ends the test if chown fails.
        ASSERT_EQ(::chown(kConfig.c_str(), 123, 456), 0);
        Result r = sb.run({"--agent-debug", "false", "--agent-port", "2000", "--agent-bind-addr",
                           "0.0.0.0", "--debug"});
        EXPECT_EQ(r.status, 0);
        size_t bind = r.out.find("Agent bind address set\n");
        size_t port = r.out.find("Agent port set\n");
        size_t debug = r.out.find("Agent debug logging set\n" + kAgentRestart);
        // Saves run in the order bind address, port, debug, the reverse of this command line. The
        // backup shows it too, holding LocalPort=2000 and BindTo but the old Debug=1.
        EXPECT_TRUE(bind < port && port < debug && debug != std::string::npos) << r.out;
        // --debug adds lines starting with "debug: " to standard output; find() only needs each
        // one to appear somewhere in it.
        EXPECT_NE(r.out.find("debug: File was already read: 4\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("debug: found Port entry = LocalPort=1167\n\n"), std::string::npos)
            << r.out;
        // Port rewritten with its trailing space, Debug=1 commented out with an added empty line,
        // and BindTo appended after it.
        EXPECT_EQ(sb.read(kConfig), "# agent\nLocalPort=2000 \n# Debug=1\n\nBindTo=0.0.0.0\n");
        EXPECT_EQ(sb.read(kBackup), "# agent\nLocalPort=2000 \nDebug=1\nBindTo=0.0.0.0\n");
        struct stat info {};
        ASSERT_EQ(::stat(kConfig.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 123u);
        EXPECT_EQ(info.st_gid, 456u);
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    });
}

TEST(AgentConfig, BaseDirectoryOverrideMovesTheFile) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        // Both copies start alike, so only a change under /tmp/base shows that the override took
        // effect.
        sb.write(kConfig, "LocalPort=1\n");
        sb.write("/tmp/base/conf/agent_config", "LocalPort=1\n");
        Result r = sb.run({"--dev-test-paths", "/tmp/base", "--agent-port", "3000"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sb.read("/tmp/base/conf/agent_config"), "LocalPort=3000 \n");
        EXPECT_EQ(sb.read(kConfig), "LocalPort=1\n");
    });
}

}  // namespace
