// The server settings through the real binary: web listener ports and the
// port marker, the administrator credentials reset and the memory ceiling,
// on the real files under /usr/sbin/keldra/conf.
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

// Every path below sits under /usr/sbin, which the sandbox overlays copy-on-write, so the tests
// can create and change these files freely.
const std::string kConfDir = "/usr/sbin/keldra/conf";
const std::string kWeb = kConfDir + "/web.properties";
// The port marker. A successful port change leaves it holding "1"; a getter or a refused change
// must not create it.
const std::string kPortSet = kConfDir + "/.port_set";
// The credentials marker. It holds "1" after a successful credentials reset and is absent when the
// reset is refused.
const std::string kUserSet = kConfDir + "/.user_set";
const std::string kReset = kConfDir + "/adminreset.properties";
const std::string kServerConf = kConfDir + "/server.conf";

const std::string kServerRestart =
    "The Keldra Orvix Server must be restarted for these changes to take effect\n"
    "Use '/etc/init.d/orvix-server restart' to restart.\n";
// The same two restart lines, printed instead of the server ones when the host is laid out as the
// Enterprise Console.
const std::string kConsoleRestart =
    "The Keldra Enterprise Console must be restarted for these changes to take effect\n"
    "Use '/etc/init.d/orvix-console restart' to restart.\n";

// Builds web.properties as the seven lines the tool writes, in its order. For example,
// webFile("80", "443") is exactly what --defaults produces, and several scenarios compare the file
// against it byte for byte.
std::string webFile(const std::string& http, const std::string& https,
                    const std::string& keystore = "/usr/sbin/keldra/conf/keystore",
                    const std::string& httpEnabled = "true") {
    return "http-enabled=" + httpEnabled + "\nhttp-port=" + http +
           "\nhttp-max-connections=100\nssl-enabled=true\nssl-port=" + https +
           "\nssl-max-connections=100\nssl-keystore=" + keystore + "\n";
}

// ---- web listener ------------------------------------------------------

struct PortScenario {
    // Passed to SCOPED_TRACE, so a failing expectation names its scenario.
    const char* name;
    Host host;
    // Written to conf/web.properties before the run when set.
    std::optional<std::string> before;  // conf/web.properties, none: absent
    std::vector<std::string> args;
    std::string out;
    int status;
    // When set, the file must equal this and the marker must hold "1".
    std::optional<std::string> after;  // none: file as before, no marker
};

// Gives each scenario its own sandbox, so a file or marker written by one cannot leak into the
// next.
void runPortScenarios(const std::vector<PortScenario>& scenarios) {
    for (const PortScenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        e2e::inSandbox([&s](Sandbox& sb) {
            sb.host(s.host);
            // The conf directory always exists, so a scenario with no file tests a missing file,
            // not a missing directory.
            sb.mkdirs(kConfDir);
            if (s.before) {
                sb.write(kWeb, *s.before);
            }
            Result r = sb.run(s.args);
            EXPECT_EQ(r.out, s.out);
            EXPECT_EQ(r.status, s.status);
            if (s.after) {
                EXPECT_EQ(sb.read(kWeb), *s.after);
                EXPECT_EQ(sb.read(kPortSet), "1");
            } else {
                // A run that is not expected to write must leave the file present exactly when it
                // was present before: a getter or a refused setter never creates it.
                EXPECT_EQ(sb.exists(kWeb), s.before.has_value());
                if (s.before) {
                    EXPECT_EQ(sb.read(kWeb), *s.before);
                }
                EXPECT_FALSE(sb.exists(kPortSet));
            }
        });
    }
}

// Without a file, the getters fall back to 80 and 443. In the prefix case, the expected 5 shows
// three things: a line that only starts with http-port is taken, a later match replaces the
// earlier 8080, and only the leading digits of "5x" count. In the last case, --pass without --user
// does not stop the getter or change the status.
TEST(WebListener, GettersReportTheFileOrTheDefaults) {
    runPortScenarios({
        {"http default",
         Host::Server,
         std::nullopt,
         {"--get-http-port"},
         "Server HTTP Port: 80\n",
         0,
         std::nullopt},
        {"https default",
         Host::Server,
         std::nullopt,
         {"--get-https-port"},
         "Server HTTPS Port: 443\n",
         0,
         std::nullopt},
        {"http from file, prefix and spaces",
         Host::Server,
         "http-port = 8080\nhttp-portal=5x\n",
         {"--get-http-port"},
         "Server HTTP Port: 5\n",
         0,
         std::nullopt},
        {"https from file",
         Host::Server,
         webFile("81", "8443"),
         {"--get-https-port"},
         "Server HTTPS Port: 8443\n",
         0,
         std::nullopt},
        {"https getter wins over the user/pass check",
         Host::Server,
         std::nullopt,
         {"--pass", "x", "--get-https-port"},
         "Server HTTPS Port: 443\n",
         0,
         std::nullopt},
    });
}

// Setters rewrite the whole file as the seven known keys. Comments, blank lines and foo=bar
// disappear, but the values of the other known keys are carried over. Note that the expected file
// turns "ssl-enabled= true" into ssl-enabled=false.
TEST(WebListener, SettersWriteTheSevenLinesAndTheMarker) {
    std::string messy =
        "# jetty\n\nhttp-enabled=false\nhttp-port=81\nhttp-max-connections=7\nfoo=bar\n"
        "ssl-enabled= true\nssl-port=8443\nssl-max-connections=9\nssl-keystore=/etc/ks\n";
    // In "both, https first" the arguments give HTTP first, yet HTTPS is set first. Each change
    // prints its own restart notice.
    runPortScenarios({
        {"https on the server",
         Host::Server,
         webFile("80", "443"),
         {"--https-port", "32767"},
         "Attempting to set HTTPS port for Orvix Server\nServer HTTPS Port set\n" + kServerRestart,
         0,
         webFile("80", "32767")},
        {"http on the console",
         Host::Console,
         std::nullopt,
         {"--http-port", "8080"},
         "Attempting to set HTTP port for Enterprise Console\nServer HTTP Port set\n" +
             kConsoleRestart,
         0,
         webFile("8080", "443")},
        {"other keys kept, unknown lines dropped",
         Host::Server,
         messy,
         {"--http-port", "1"},
         "Attempting to set HTTP port for Orvix Server\nServer HTTP Port set\n" + kServerRestart,
         0,
         "http-enabled=false\nhttp-port=1\nhttp-max-connections=7\nssl-enabled=false\nssl-port="
         "8443\n"
         "ssl-max-connections=9\nssl-keystore=/etc/ks\n"},
        {"both, https first",
         Host::Server,
         std::nullopt,
         {"--http-port", "8080", "--https-port", "8443"},
         "Attempting to set HTTPS port for Orvix Server\nServer HTTPS Port set\n" + kServerRestart +
             "Attempting to set HTTP port for Orvix Server\nServer HTTP Port set\n" +
             kServerRestart,
         0,
         webFile("8080", "8443")},
        {"silent still writes the marker",
         Host::Server,
         std::nullopt,
         {"--silent", "--https-port", "444"},
         "Attempting to set HTTPS port for Orvix Server\n",
         0,
         webFile("80", "444")},
    });
}

// Each bad port yields two scenarios. On the HTTPS path the "Attempting" line is printed before
// the range check. On the HTTP path the range message comes first. Either way the status is 1, the
// file is unchanged and no marker appears.
TEST(WebListener, PortsOutsideOneTo32767AreRefused) {
    std::vector<PortScenario> scenarios;
    const std::string range = "port argument must be between 1 and 32767\n";
    for (const char* port : {"0", "32768", "40000", "abc", "-443"}) {
        scenarios.push_back({port,
                             Host::Server,
                             webFile("80", "443"),
                             {"--https-port", port},
                             "Attempting to set HTTPS port for Orvix Server\n" + range +
                                 "Failed to set port for server\n",
                             1,
                             std::nullopt});
        scenarios.push_back({port,
                             Host::Server,
                             std::nullopt,
                             {"--http-port", port},
                             range + "Failed to set port for server\n",
                             1,
                             std::nullopt});
    }
    // With --silent only the HTTP failure line is printed.
    scenarios.push_back({"silent https",
                         Host::Server,
                         std::nullopt,
                         {"--silent", "--https-port", "0"},
                         "Attempting to set HTTPS port for Orvix Server\n" + range,
                         1,
                         std::nullopt});
    // Unlike silent HTTPS above, silent HTTP still prints the "Failed to set port for server"
    // line.
    scenarios.push_back({"silent http",
                         Host::Server,
                         std::nullopt,
                         {"--silent", "--http-port", "0"},
                         range + "Failed to set port for server\n",
                         1,
                         std::nullopt});
    runPortScenarios(scenarios);
}

// --defaults prints nothing and rewrites the file to webFile("80", "443"), dropping extra=1. It
// keeps the file's 0600 mode, and the directory listing shows it writes no port marker.
TEST(WebListener, DefaultsReplaceAnExistingFile) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.write(kWeb, webFile("1", "2", "/etc/ks", "false") + "extra=1\n", 0600);
        Result r = sb.run({"--defaults", "--agent-port", "1"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sb.read(kWeb), webFile("80", "443"));
        EXPECT_EQ(sb.mode(kWeb), 0600u);
        EXPECT_EQ(sb.list(kConfDir), std::vector<std::string>{"web.properties"});
    });
    // With --dev-test-paths the conf directory moves under the given base, and the keystore path
    // in the written file follows it. The real file is never created.
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        // The placeholder file makes /tmp/base/conf exist before the run.
        sb.write("/tmp/base/conf/.keep", "");
        Result r = sb.run({"--dev-test-paths", "/tmp/base", "--defaults"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sb.read("/tmp/base/conf/web.properties"),
                  webFile("80", "443", "/tmp/base/conf/keystore"));
        EXPECT_FALSE(sb.exists(kWeb));
    });
    // An empty base is refused before anything is read or written, rather
    // than taken as the file system's root.
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        Result r = sb.run({"--dev-test-paths", "", "--defaults"});
        EXPECT_EQ(r.out, "");
        // The refusal goes to standard error only; standard output stays empty.
        EXPECT_EQ(r.err, "--dev-test-paths needs a base directory\n");
        EXPECT_EQ(r.status, 1);
    });
}

// ---- administrator credentials ------------------------------------------

TEST(WebListener, ALinkedSettingsFileIsWrittenThroughTheLink) {
    // A settings file that is a symlink is changed at its target, whose 0640 mode survives.
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.mkdirs(kConfDir);
        sb.write("/etc/orvix/web.properties", webFile("80", "443"), 0640);
        sb.symlink("/etc/orvix/web.properties", kWeb);
        Result r = sb.run({"--silent", "--http-port", "8081"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(sb.read("/etc/orvix/web.properties"), webFile("8081", "443"));
        EXPECT_EQ(sb.mode("/etc/orvix/web.properties"), 0640u);
        // A symlink's own permission bits read as 0777, while the target reads 0640, so this shows
        // kWeb is still the link and not a regular file put in its place.
        EXPECT_EQ(sb.mode(kWeb), 0777u) << "the link itself stays";
    });
}

// A password containing '=' is written verbatim. The file ends up mode 0400 with the credentials
// marker beside it.
TEST(AdminReset, WritesTheTwoLinesOwnerReadOnlyAndTheMarker) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.mkdirs(kConfDir);
        Result r = sb.run({"--user", "admin", "--pass", "s3cret=x"});
        EXPECT_EQ(r.out, "Server username and password set\n" + kServerRestart);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sb.read(kReset), "admin.user=admin\nadmin.pass=s3cret=x\n");
        EXPECT_EQ(sb.mode(kReset), 0400u);
        EXPECT_EQ(sb.read(kUserSet), "1");

        // A second run replaces the file; --silent prints nothing.
        Result again = sb.run({"--silent", "--user", "", "--pass", "other"});
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.status, 0);
        // An empty user name is accepted and written as an empty value.
        EXPECT_EQ(sb.read(kReset), "admin.user=\nadmin.pass=other\n");
        EXPECT_EQ(sb.mode(kReset), 0400u);

        // A file left readable by others does not stay so with a new password.
        sb.write(kReset, "admin.user=a\nadmin.pass=b\n", 0644);
        EXPECT_EQ(sb.run({"--silent", "--user", "admin", "--pass", "third"}).status, 0);
        EXPECT_EQ(sb.read(kReset), "admin.user=admin\nadmin.pass=third\n");
        EXPECT_EQ(sb.mode(kReset), 0400u);
        // Only the reset file and its marker remain: no temporary file and no port marker.
        EXPECT_EQ(sb.list(kConfDir),
                  (std::vector<std::string>{".user_set", "adminreset.properties"}));
    });
}

// The debug trace names the file and shows the buffer it writes, with the password replaced by
// asterisks. The last check shows the real password still reaches the file.
TEST(AdminReset, TheTraceNeverShowsThePassword) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.mkdirs(kConfDir);
        Result r = sb.run({"--debug", "--user", "admin", "--pass", "Pa55word"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("Pa55word"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("debug: setting username/password: admin/********\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("debug: Opening configuration file: " + kReset + "\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("debug: buffer=[admin.user=admin\nadmin.pass=********\n]\n"),
                  std::string::npos)
            << r.out;
        // Nor its length: the file's size would give it away.
        EXPECT_EQ(r.out.find("bytes:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("debug: File written\n"), std::string::npos) << r.out;
        EXPECT_EQ(sb.read(kReset), "admin.user=admin\nadmin.pass=Pa55word\n");
    });
}

TEST(AdminReset, LineBreaksInNameOrPasswordAreRefused) {
    for (const auto& [user, pass] : std::vector<std::pair<std::string, std::string>>{
             {"admin\nadmin.pass=x", "pw"}, {"admin", "pw\nadmin.user=root"}, {"admin\r", "pw"}}) {
        e2e::inSandbox([&](Sandbox& sb) {
            sb.host(Host::Server);
            // write() creates the conf directory as a parent, so the directory exists here without
            // mkdirs.
            sb.write(kReset, "admin.user=old\nadmin.pass=old\n", 0400);
            Result r = sb.run({"--user", user, "--pass", pass});
            EXPECT_EQ(r.out,
                      "User name and password must not contain line breaks\n"
                      "Failed to set username and password\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(sb.read(kReset), "admin.user=old\nadmin.pass=old\n");
            // The refusal writes no marker and leaves no temporary file.
            EXPECT_EQ(sb.list(kConfDir), std::vector<std::string>{"adminreset.properties"});
        });
    }
}

// No mkdirs here. The tool does not create the conf directory, so opening the file fails and the
// message carries the system error text.
TEST(AdminReset, AMissingConfDirectoryFailsWithoutMarker) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        Result r = sb.run({"--user", "admin", "--pass", "pw"});
        EXPECT_EQ(r.out, "Failed to open outfile '" + kReset +
                             "':No such file or directory\nFailed to set username and password\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(sb.exists(kConfDir));
    });
}

TEST(AdminReset, ThePasswordTypedAtThePromptIsWritten) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.mkdirs(kConfDir);
        // With no --pass, the password is typed twice at the prompt. Each key is sent only once
        // the tool reads with echo off.
        Result r = sb.runOnTerminal({"--user", "admin"}, "Secret1\nSecret1\n");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(sb.read(kReset), "admin.user=admin\nadmin.pass=Secret1\n");
        EXPECT_EQ(sb.read(kUserSet), "1");
    });
}

// ---- memory ceiling -------------------------------------------------------

const std::string kSampleConf =
    "# server settings\n"
    "#maxmemory=128\n"
    "compute.maxmemory=64\n"
    "maxmemory=512\n"
    "name=orvix";

struct MemoryScenario {
    const char* name;
    // Laid over /proc/meminfo, so the ceiling is derived from these contents instead of the host's
    // memory.
    std::string meminfo;
    std::string value;
    std::string out;
    int status;
    std::optional<std::string> megabytes;  // the new maxmemory, none: file unchanged
};

// Only the plain maxmemory= line is replaced. The commented "#maxmemory" line and
// compute.maxmemory are left alone, the missing final newline stays missing, and the mode stays
// 0640.
void runMemoryScenarios(const std::vector<MemoryScenario>& scenarios) {
    for (const MemoryScenario& s : scenarios) {
        // The value is appended to the trace because the scenario names repeat across cases.
        SCOPED_TRACE(s.name + (" " + s.value));
        e2e::inSandbox([&s](Sandbox& sb) {
            sb.host(Host::Server);
            sb.write(kServerConf, kSampleConf, 0640);
            sb.overlayFile("/proc/meminfo", s.meminfo);
            Result r = sb.run({"--set-max-mem", s.value});
            EXPECT_EQ(r.out, s.out);
            EXPECT_EQ(r.status, s.status);
            if (s.megabytes) {
                EXPECT_EQ(sb.read(kServerConf),
                          "# server settings\n#maxmemory=128\ncompute.maxmemory=64\nmaxmemory=" +
                              *s.megabytes + "\nname=orvix");
                EXPECT_EQ(sb.mode(kServerConf), 0640u);
            } else {
                EXPECT_EQ(sb.read(kServerConf), kSampleConf);
            }
            // After either outcome, no temporary or marker file is left in the conf directory.
            EXPECT_EQ(sb.list(kConfDir), std::vector<std::string>{"server.conf"});
        });
    }
}

// MemTotal here is 4194304 kB, which is 4096 MB. The debug trace further down shows the ceiling as
// 2048.
const std::string kFourGb = "MemTotal:        4194304 kB\nMemFree:          100000 kB\n";
const std::string kSet = "Server max memory set\n";
const std::string kFailed = "Failed to set server max memory value\n";

std::string smallerThan(int mb) {
    // Reproduces the tool's exact text, including the space before the newline and the space that
    // follows it before the failure line.
    return "memory specified must be smaller than " + std::to_string(mb) + " mb \n " + kFailed;
}
const std::string kGreaterThan = "memory specified must be greater than 256 mb \n " + kFailed;

// Worked values: 2g gives 2048 and 1048576k gives 1024, and the unit letter is case-insensitive.
// "1gm" is read as gigabytes. 512k is half a megabyte, below the 256 floor. A value with no unit
// or a fraction prints its own message, then the floor refusal. "-1g" and 17179869184g (2^64
// bytes) are refused as above the ceiling rather than wrapping to a small number.
TEST(MemoryCeiling, AcceptsValuesBetweenTheFloorAndTheCeiling) {
    runMemoryScenarios({
        {"floor", kFourGb, "256m", kSet, 0, "256"},
        {"upper case", kFourGb, "256M", kSet, 0, "256"},
        {"gigabytes", kFourGb, "2g", kSet, 0, "2048"},
        {"kilobytes", kFourGb, "1048576k", kSet, 0, "1024"},
        {"g wins over m", kFourGb, "1gm", kSet, 0, "1024"},
        {"above the ceiling", kFourGb, "2049m", smallerThan(2048), 1, std::nullopt},
        {"below the floor", kFourGb, "255m", kGreaterThan, 1, std::nullopt},
        {"kilobytes below one megabyte", kFourGb, "512k", kGreaterThan, 1, std::nullopt},
        {"no unit", kFourGb, "512",
         "No units for memory allocation specified. Please specify memory in g/m/k \n" +
             kGreaterThan,
         1, std::nullopt},
        {"fraction", kFourGb, "0.25g", "Conversion error" + kGreaterThan, 1, std::nullopt},
        {"negative", kFourGb, "-1g", smallerThan(2048), 1, std::nullopt},
        {"2^64 bytes does not wrap", kFourGb, "17179869184g", smallerThan(2048), 1, std::nullopt},
    });
}

// In each of these cases the ceiling is half of MemTotal. 1048576 kB gives 512, 524288 kB gives
// 256 (so 256m sits at both floor and ceiling), and 67108864 kB gives 32768. MemTotal is found
// after another line, and without it the ceiling is 256.
TEST(MemoryCeiling, TheCeilingFollowsTheSystemMemory) {
    runMemoryScenarios({
        {"1 GB: half", "MemTotal: 1048576 kB\n", "512m", kSet, 0, "512"},
        {"1 GB: half", "MemTotal: 1048576 kB\n", "513m", smallerThan(512), 1, std::nullopt},
        {"512 MB: 256", "MemTotal: 524288 kB\n", "256m", kSet, 0, "256"},
        {"512 MB: 256", "MemTotal: 524288 kB\n", "257m", smallerThan(256), 1, std::nullopt},
        {"64 GB: half", "MemFree: 1 kB\nMemTotal: 67108864 kB\n", "32g", kSet, 0, "32768"},
        {"no MemTotal: 256", "MemFree: 1 kB\n", "257m", smallerThan(256), 1, std::nullopt},
    });
}

TEST(MemoryCeiling, RewriteFailuresLeaveTheFileAndNoTemporaryFile) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.overlayFile("/proc/meminfo", kFourGb);
        // The only maxmemory line is commented out, and compute.maxmemory does not match, so the
        // rewrite finds no line to replace.
        sb.write(kServerConf, "# maxmemory=512\ncompute.maxmemory=1\n");
        Result r = sb.run({"--set-max-mem", "1g"});
        EXPECT_EQ(r.out,
                  "Could not write to configuration file. Pattern not found in the file, current "
                  "changes would not be saved\n" +
                      kFailed);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(sb.read(kServerConf), "# maxmemory=512\ncompute.maxmemory=1\n");
        // The failed rewrite leaves no temporary file beside server.conf.
        EXPECT_EQ(sb.list(kConfDir), std::vector<std::string>{"server.conf"});

        // A directory that cannot take the new file fails as an open failure,
        // whatever the file holds.
        sb.remountReadOnly(kConfDir);
        Result readOnly = sb.run({"--set-max-mem", "1g"});
        EXPECT_EQ(readOnly.out,
                  "Could not write to configuration file. Could not open the file, current "
                  "changes would not be saved\n" +
                      kFailed);
        EXPECT_EQ(readOnly.status, 1);
        EXPECT_EQ(sb.read(kServerConf), "# maxmemory=512\ncompute.maxmemory=1\n");
        // Unmounting makes the directory writable again for the next step. ASSERT ends the body
        // here if that fails, since the next result would mean nothing.
        ASSERT_EQ(sb.runProgram({"/bin/umount", kConfDir}).status, 0);

        sb.remove(kServerConf);
        Result missing = sb.run({"--set-max-mem", "1g", "--debug"});
        EXPECT_NE(
            missing.out.find("Could not write to configuration file. Could not open the file, "
                             "current changes would not be saved\n" +
                             kFailed),
            std::string::npos)
            << missing.out;
        // The parsing and ceiling are computed (1024 against 2048, from 4096) before saving, so a
        // missing file fails only at the save.
        EXPECT_NE(missing.out.find("debug: parsed_mem: 1024\ndebug: system_mem: 4096\n"
                                   "debug: MaxAllowed_Mem: 2048\ndebug: saveHeapSize\n"),
                  std::string::npos)
            << missing.out;
        EXPECT_EQ(missing.status, 1);
        // The failed save does not create server.conf.
        EXPECT_TRUE(sb.list(kConfDir).empty());
    });
}

// A refused ceiling does not stop the run, but it decides the exit status.
TEST(MemoryCeiling, OtherOperationsStillRunAfterARefusal) {
    // 9g is 9216 MB, above the 2048 ceiling, yet the port getter still prints its default. The
    // refusal alone makes the status 1.
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.overlayFile("/proc/meminfo", kFourGb);
        // The empty conf directory has no web.properties, so the getter reports the default 80.
        sb.mkdirs(kConfDir);
        Result r = sb.run({"--set-max-mem", "9g", "--get-http-port"});
        EXPECT_EQ(r.out, smallerThan(2048) + "Server HTTP Port: 80\n");
        EXPECT_EQ(r.status, 1);
    });
}

}  // namespace
