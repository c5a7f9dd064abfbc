// Settings and key files that are not plain files in a plain directory:
// FIFOs and devices in their place (refused, never waited on, read or
// replaced), and files bind-mounted by themselves, as containers mount
// configuration (rewritten in place, since no rename can replace a mount
// point).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

// The mounted-file case expects the rewritten web.properties to name a keystore under this base.
const std::string kBase = "/usr/sbin/keldra";
const std::string kConfDir = kBase + "/conf";
// On the sandbox's own /tmp, alongside kZero.
const std::string kFifo = "/tmp/fifo";
// A private copy of /dev/zero on the sandbox's own /tmp, so that nothing
// can ever reach the host's /dev.
const std::string kZero = "/tmp/zero";
// Each sandbox overlays /proc/meminfo with this fixed memory total.
const std::string kFourGb = "MemTotal: 4194304 kB\n";
const std::string kServerRestart =
    "The Keldra Orvix Server must be restarted for these changes to take effect\n"
    "Use '/etc/init.d/orvix-server restart' to restart.\n";

// Creates both possible link targets and the key directory. It runs before every special case, so
// the case's link always has an existing target. The ASSERTs end the function early on failure.
void specialFiles(Sandbox& sb) {
    ASSERT_EQ(::mkfifo(kFifo.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(::mknod(kZero.c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0) << std::strerror(errno);
    sb.mkdirs(kConfDir + "/server.allow");
}

// The tool with a time bound: a run that waits on a FIFO is killed.
Result runBounded(Sandbox& sb, const std::vector<std::string>& args) {
    // timeout sends SIGKILL after 20 seconds. A run stuck opening the FIFO then ends with a status
    // other than 1 and fails the checks, instead of stalling the suite.
    std::vector<std::string> argv{"/usr/bin/timeout", "-s", "KILL", "20", e2e::toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return sb.runProgram(argv);
}

// stat follows symlinks, so for a link this reports the target's type. It returns false when stat
// fails or the file is anything other than a FIFO or character device.
bool isSpecial(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode));
}

struct SpecialCase {
    const char* what;
    std::string file;  // under conf/: a link to `target`, or (`inPlace`) one of its kind
    std::vector<std::string> args;
    std::string out;
    // Most cases expect nothing on standard error; those that do name the open that was refused.
    std::string err = "";
    // Files whose writer replaces a link instead of following it (the
    // reset file) meet the FIFO or device at their own path.
    bool inPlace = false;
};

// A FIFO or a device like `target` at `path`.
void makeLike(const std::string& target, const std::string& path) {
    // Anything other than kFifo gets a character device like kZero.
    if (target == kFifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    } else {
        ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0) << std::strerror(errno);
    }
}

// Each case runs in a fresh sandbox with the special files recreated, then the conf file is made a
// link to `target` or, with inPlace, a special file itself.
void runSpecialCases(const std::string& target, const std::vector<SpecialCase>& cases) {
    for (const SpecialCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " -> " + target);
        e2e::inSandbox([&](Sandbox& sb) {
            sb.host(Host::Server);
            sb.overlayFile("/proc/meminfo", kFourGb);
            specialFiles(sb);
            if (c.inPlace) {
                makeLike(target, kConfDir + "/" + c.file);
            } else {
                sb.symlink(target, kConfDir + "/" + c.file);
            }
            Result r = runBounded(sb, c.args);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
            // If the tool had written through the link or renamed over the target, this would now
            // be a regular file.
            EXPECT_TRUE(isSpecial(target)) << "replaced";
            // For a link, stat follows it, so this also checks that the conf entry still leads to
            // a special file.
            EXPECT_TRUE(isSpecial(kConfDir + "/" + c.file));
        });
    }
}

// The same expectations serve the FIFO and the device. Only --defaults and the port marker put
// `target` in their error, so for those the error names the link's target rather than the conf
// path.
std::vector<SpecialCase> specialCases(const std::string& target) {
    const std::string web = kConfDir + "/web.properties";
    // The reason the tool prints in place of a system error when a path is not a regular file.
    const std::string notRegular = ": not a regular file\n";
    return {
        {"agent port", "agent_config", {"--agent-port", "8080"},
         "Could not read configuration file " + kConfDir + "/agent_config" + notRegular +
             "Could not open configuration file\nCould not read agent configuration file\n"
             "Failed to set agent port\n"},
        {"agent bind address getter", "agent_config", {"--get-agent-bind-addr"},
         "Could not read configuration file " + kConfDir + "/agent_config" + notRegular +
             "Could not open configuration file\nCould not read agent configuration file"
             "Could not retrieve bind address from configuration\n"},
        {"http port", "web.properties", {"--http-port", "8080"},
         "Could not read " + web + notRegular + "Failed to set port for server\n"},
        {"https port", "web.properties", {"--https-port", "8443"},
         "Attempting to set HTTPS port for Orvix Server\nCould not read " + web + notRegular +
             "Failed to set port for server\n"},
        {"http port getter", "web.properties", {"--get-http-port"},
         "Could not read " + web + notRegular +
             "Could not retrieve port value from configuration\n"},
        {"defaults", "web.properties", {"--defaults"}, "", "open " + target + notRegular},
        {"memory ceiling", "server.conf", {"--set-max-mem", "1g"},
         "Could not read " + kConfDir + "/server.conf" + notRegular +
             "Could not write to configuration file. Could not open the file, current changes "
             "would not be saved\nFailed to set server max memory value\n"},
        {"credentials reset", "adminreset.properties", {"--user", "u", "--pass", "p"},
         "Failed to open outfile '" + kConfDir +
             "/adminreset.properties':not a regular file\nFailed to set username and password\n",
         "open " + kConfDir + "/adminreset.properties" + notRegular, true},
        {"key file", "server.allow/prod", {"--stdin-key", "--key-filename", "prod"},
         "Failed to open outfile '" + kConfDir +
             "/server.allow/prod':not a regular file\nFailed to save key file\n",
         "open " + kConfDir + "/server.allow/prod" + notRegular, true},
        {"port marker", ".port_set", {"--http-port", "8080"},
         "Attempting to set HTTP port for Orvix Server\nServer HTTP Port set\n" + kServerRestart +
             "Failed to update config check\n",
         "open " + target + notRegular},
    };
}

TEST(SettingsFiles, AFifoIsRefusedWithoutWaitingForAWriter) {
    runSpecialCases(kFifo, specialCases(kFifo));
}

TEST(SettingsFiles, ADeviceIsRefusedWithoutBeingRead) {
    runSpecialCases(kZero, specialCases(kZero));
}

// In /proc/self/mountinfo, the fifth field of each line is the mount point, after the mount ID,
// parent ID, major:minor and root. An exact string match on that field decides the result.
bool isMountPoint(const std::string& path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == path) {
            return true;
        }
    }
    return false;
}

// One bind-mounted file: its content before the run, the run's arguments and standard input, and
// its exact content and standard output afterwards.
struct MountedCase {
    const char* what;
    std::string file;
    std::string before;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string after;
};

// Each file bind-mounted by itself over its own place: the change is made,
// in place, and the file is still the mount.
TEST(SettingsFiles, AFileBindMountedByItselfIsRewrittenInPlace) {
    // Several starting contents are longer than the result, so the in-place rewrite must also drop
    // the old tail. For example, the 500-byte reset file must end as the 31 bytes
    // "admin.user=admin\nadmin.pass=pw\n".
    const std::vector<MountedCase> cases = {
        {"agent configuration", "agent_config", "LocalPort=1167\nDebug=1\n",
         {"--agent-port", "8080"}, "", "Agent port set\n", "LocalPort=8080 \nDebug=1\n"},
        {"web properties", "web.properties", "http-port=81\nssl-port=444\n",
         {"--http-port", "8080"}, "",
         "Attempting to set HTTP port for Orvix Server\nServer HTTP Port set\n" + kServerRestart,
         "http-enabled=true\nhttp-port=8080\nhttp-max-connections=100\nssl-enabled=true\n"
         "ssl-port=444\nssl-max-connections=100\nssl-keystore=" + kBase + "/conf/keystore\n"},
        {"port marker", ".port_set", "0", {"--http-port", "8080"}, "",
         "Attempting to set HTTP port for Orvix Server\nServer HTTP Port set\n" + kServerRestart,
         "1"},
        {"server configuration", "server.conf",
         "maxmemory=512\n" + std::string(10000, '#') + "\n", {"--set-max-mem", "1g"}, "",
         "Server max memory set\n", "maxmemory=1024\n" + std::string(10000, '#') + "\n"},
        {"reset file", "adminreset.properties", std::string(500, 'x'),
         {"--user", "admin", "--pass", "pw"}, "",
         "Server username and password set\n" + kServerRestart,
         "admin.user=admin\nadmin.pass=pw\n"},
        {"key file", "server.allow/prod", std::string(3000, 'k'),
         {"--stdin-key", "--key-filename", "prod"}, "new key\n",
         "Key 'prod' successfully installed.\n", "new key\n"},
    };
    // Each case starts from a fresh sandbox, so mounts from one case are not carried into the
    // next.
    for (const MountedCase& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::inSandbox([&c](Sandbox& sb) {
            sb.host(Host::Server);
            sb.overlayFile("/proc/meminfo", kFourGb);
            sb.mkdirs(kConfDir + "/server.allow");
            std::string path = kConfDir + "/" + c.file;
            // The path is created as an empty regular file before the overlay is mounted over it.
            sb.write(path, "");
            sb.overlayFile(path, c.before);
            // Without the mount, the case would only test an ordinary file, so the test stops
            // here.
            ASSERT_TRUE(isMountPoint(path));
            Result r = sb.run(c.args, c.input);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(sb.read(path), c.after);
            // The file is still the mount, so the change was not made by replacing the path.
            EXPECT_TRUE(isMountPoint(path));
        });
    }
}

// A rewrite that fails names its step, the file and the system's reason on
// standard error; standard output keeps its messages.
TEST(SettingsFiles, AFailedRewriteOfAMountedFileSaysWhy) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        std::string path = kConfDir + "/web.properties";
        sb.write(path, "");
        sb.overlayFile(path, "http-port=81\n");
        // Only this one mount becomes read-only. The directory itself stays writable, so the check
        // at the end confirms no temporary or backup file was left in it.
        ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                          nullptr),
                  0)
            << std::strerror(errno);
        Result r = sb.run({"--http-port", "8080"});
        EXPECT_EQ(r.out, "Attempting to set HTTP port for Orvix Server\n"
                         "Failed to set port for server\n");
        EXPECT_EQ(r.err, "open " + path + ": Read-only file system\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(sb.read(path), "http-port=81\n");
        // The directory holds just the mounted file: nothing was created beside it.
        EXPECT_EQ(sb.list(kConfDir), std::vector<std::string>{"web.properties"});
    });
}

}  // namespace
