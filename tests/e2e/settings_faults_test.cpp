// Every settings rewrite on a file system that fails under it: read-only,
// full, with room for only one of two files, or without its directory. The
// run ends with status 1, the failing step, file and reason are on standard
// error, and the directory is left exactly as it was: same names, same
// bytes, same modes, no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sandbox.h"
#include "util/handles.h"

namespace {

using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

// The directory each fault case mounts a small tmpfs over; failedStep builds every expected path
// under it, so standard error is compared with full paths.
const std::string kConfDir = "/usr/sbin/keldra/conf";
// The unit for the tmpfs size (16 pages) and for each filler write; fillLeaving's final check
// compares bytes against freePages times this value.
constexpr size_t kPage = 4096;

const std::string kServerRestart =
    "The Keldra Orvix Server must be restarted for these changes to take effect\n"
    "Use '/etc/init.d/orvix-server restart' to restart.\n";

// One settings file laid out before a run: its name under kConfDir, its bytes and its permission
// bits, all three compared later through snapshot.
struct Original {
    const char* name;
    const char* content;
    mode_t mode;
};

// The starting layout for every fault case; a case's `absent` set removes names from it, so that
// file does not exist when the run starts.
const std::vector<Original> kOriginals = {
    {"agent_config", "LocalPort=1167\nDebug=1\n", 0640},
    {"agent_config.bak", "LocalPort=1\n", 0640},
    {"web.properties", "http-enabled=false\nhttp-port=81\nssl-port=444\n", 0600},
    {"server.conf", "maxmemory=512\nname=orvix\n", 0644},
    {"adminreset.properties", "admin.user=old\nadmin.pass=old\n", 0400},
    {".port_set", "old", 0644},
    {".user_set", "old", 0644},
};

using Snapshot = std::map<std::string, std::pair<std::string, mode_t>>;

// Maps each name in kConfDir to its content and mode. A temporary file left behind appears as an
// extra key, and a changed mode counts as a difference just as changed bytes do.
Snapshot snapshot(Sandbox& sb) {
    Snapshot files;
    for (const std::string& name : sb.list(kConfDir)) {
        std::string path = kConfDir + "/" + name;
        std::string content = sb.read(path);
        // The filler is still part of the snapshot, so a change in its size fails the comparison;
        // only its printed form is shortened.
        if (name == ".filler") {
            content = std::to_string(content.size()) + " bytes";  // not worth printing
        }
        files[name] = {content, sb.mode(path)};
    }
    return files;
}

// Fills the file system under `dir` until exactly `freePages` pages remain.
void fillLeaving(const std::string& dir, size_t freePages) {
    // The same name snapshot recognises, and it lies inside the directory under test so it shares
    // that tmpfs's space.
    std::string path = dir + "/.filler";
    keldra::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << std::strerror(errno);
    std::string block(kPage, 'f');
    off_t size = 0;
    // Writes whole pages until a write comes up short or fails, normally with ENOSPC. A partial
    // last write is not added to `size`, and the ftruncate below cuts it off again.
    while (::write(fd.get(), block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
        size += static_cast<off_t>(kPage);
    }
    // There must have been at least as many pages as are to be freed, or the size below would turn
    // negative.
    ASSERT_GE(size, static_cast<off_t>(freePages * kPage));
    // Shrinking the filler gives back exactly freePages pages. For example, 12 pages written and
    // freePages 1 leaves an 11-page filler and one free page.
    ASSERT_EQ(::ftruncate(fd.get(), size - static_cast<off_t>(freePages * kPage)), 0);
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir.c_str(), &fs), 0);
    // Confirms the free space is exactly what was asked for (0 bytes for Full, 4096 for
    // OnePageFree), so the case fails here rather than on a misleading output.
    ASSERT_EQ(fs.f_bavail * fs.f_frsize, freePages * kPage);
}

// ReadOnly remounts the directory. Full leaves no free page. OnePageFree leaves room for one small
// file but not for a second.
enum class Fault { ReadOnly, Full, OnePageFree };

// One run under one fault: its arguments, the exact standard output and error it must print, and
// which files it may change.
struct FaultCase {
    const char* name;
    Fault fault;
    std::vector<std::string> args;
    // Compared byte for byte with the run's whole standard output.
    std::string out;
    std::string err;                     // the failing steps, one line each
    std::set<std::string> absent = {};   // originals not laid out
    std::set<std::string> written = {};  // files the run may write before its failure
};

// Builds one expected error line. For example, ("open", "web.properties", kReadOnly) gives "open
// /usr/sbin/keldra/conf/web.properties: Read-only file system" followed by a newline.
std::string failedStep(const char* step, const std::string& name, const char* reason) {
    return std::string(step) + " " + kConfDir + "/" + name + ": " + reason + "\n";
}
// The standard strerror texts for EROFS and ENOSPC, which the tool appends to its failing step.
constexpr const char* kReadOnly = "Read-only file system";
constexpr const char* kNoSpace = "No space left on device";

// Each case gets its own sandbox, so one case's filler or read-only mount never carries into the
// next.
void runFaultCases(const std::vector<FaultCase>& cases) {
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::inSandbox([&c](Sandbox& sb) {
            sb.host(Host::Server);
            // Fixes the memory total the tool reads, so runs do not depend on the host.
            sb.overlayFile("/proc/meminfo", "MemTotal: 4194304 kB\n");
            // A 16-page tmpfs keeps the filling loop short and keeps the fault confined to this
            // directory.
            sb.mountTmpfs(kConfDir, 16 * kPage);
            for (const Original& file : kOriginals) {
                if (!c.absent.contains(file.name)) {
                    sb.write(kConfDir + "/" + file.name, file.content, file.mode);
                }
            }
            // The fault comes only after the originals are written, since neither a read-only nor
            // a full directory could take them.
            switch (c.fault) {
            case Fault::ReadOnly:
                sb.remountReadOnly(kConfDir);
                break;
            case Fault::Full:
                fillLeaving(kConfDir, 0);
                break;
            case Fault::OnePageFree:
                fillLeaving(kConfDir, 1);
                break;
            }
            // Taken after the fault is set up, so the filler and the read-only state are part of
            // the baseline.
            Snapshot before = snapshot(sb);

            Result r = sb.run(c.args);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);

            Snapshot after = snapshot(sb);
            // Files the run may legitimately write before failing are dropped from both sides.
            // Everything else must match exactly: same names, bytes and modes, and no extra file.
            for (const std::string& name : c.written) {
                after.erase(name);
                before.erase(name);
            }
            EXPECT_EQ(after, before);
        });
    }
}

TEST(SettingsFaults, AgentConfigurationSurvivesEveryFailedSave) {
    // The line the agent writer prints after either failure, before the command's own failure
    // line.
    const std::string cannotSave = "Could not save config file\n";
    runFaultCases({
        {"read-only",
         Fault::ReadOnly,
         {"--agent-port", "8080"},
         "Failed to create backup file: Read-only file system\n" + cannotSave +
             "Failed to set agent port\n",
         failedStep("open", "agent_config.bak", kReadOnly)},
        // The backup is a second name of the current file and takes no
        // room; the new file finds none.
        {"full",
         Fault::Full,
         {"--agent-bind-addr", "10.0.0.5"},
         "Could not save output file\n" + cannotSave + "Failed to set agent bind address\n",
         failedStep("write", "agent_config", kNoSpace),
         {"agent_config.bak"},
         {"agent_config.bak"}},
    });
}

// The HTTP and HTTPS setters and --defaults all rewrite web.properties. Read-only fails at the
// open and full fails at the write, and in each case the file is left untouched.
TEST(SettingsFaults, WebPropertiesSurviveAFailedRewrite) {
    runFaultCases({
        {"http, read-only",
         Fault::ReadOnly,
         {"--http-port", "8080"},
         "Attempting to set HTTP port for Orvix Server\nFailed to set port for server\n",
         failedStep("open", "web.properties", kReadOnly)},
        {"https, full",
         Fault::Full,
         {"--https-port", "8443"},
         "Attempting to set HTTPS port for Orvix Server\nFailed to set port for server\n",
         failedStep("write", "web.properties", kNoSpace)},
        {"defaults, read-only", Fault::ReadOnly, {"--defaults"}, "",
         failedStep("open", "web.properties", kReadOnly)},
        {"defaults, full", Fault::Full, {"--defaults"}, "",
         failedStep("write", "web.properties", kNoSpace)},
    });
}

// The main file starts absent, so its new copy uses the single free page. The expected output
// shows that change succeeding, and only the marker write after it failing. Both main files are in
// `written` because they legitimately change.
TEST(SettingsFaults, MarkersSurviveAFailedWrite) {
    runFaultCases({
        {".port_set",
         Fault::OnePageFree,
         {"--http-port", "8080"},
         "Attempting to set HTTP port for Orvix Server\nServer HTTP Port set\n" + kServerRestart +
             "Failed to update config check\n",
         failedStep("write", ".port_set", kNoSpace),
         {"web.properties"},
         {"web.properties"}},
        {".user_set",
         Fault::OnePageFree,
         {"--user", "admin", "--pass", "pw"},
         "Server username and password set\n" + kServerRestart + "Failed to update config check",
         failedStep("write", ".user_set", kNoSpace),
         {"adminreset.properties"},
         {"adminreset.properties"}},
    });
}

// The expected stdout quotes the full path, with no space after the colon, followed by the
// system's reason.
TEST(SettingsFaults, ResetFileSurvivesAFailedWrite) {
    const std::string path = kConfDir + "/adminreset.properties";
    runFaultCases({
        {"read-only",
         Fault::ReadOnly,
         {"--user", "admin", "--pass", "pw"},
         "Failed to open outfile '" + path +
             "':Read-only file system\nFailed to set username and password\n",
         failedStep("open", "adminreset.properties", kReadOnly)},
        {"full",
         Fault::Full,
         {"--user", "admin", "--pass", "pw"},
         "Failed to write outfile '" + path +
             "':No space left on device\nFailed to set username and password\n",
         failedStep("write", "adminreset.properties", kNoSpace)},
    });
}

TEST(SettingsFaults, ServerConfSurvivesAFailedRewrite) {
    // Both faults end with this line after the server.conf writer's own message.
    const std::string failed = "Failed to set server max memory value\n";
    runFaultCases({
        {"read-only",
         Fault::ReadOnly,
         {"--set-max-mem", "1g"},
         "Could not write to configuration file. Could not open the file, current changes would "
         "not be "
         "saved\n" +
             failed,
         // The directory is found read-only before a replacement is tried.
         ""},
        {"full",
         Fault::Full,
         {"--set-max-mem", "1g"},
         "Could not write to configuration file. Error writing to the file, current changes would "
         "not "
         "be saved\n" +
             failed,
         failedStep("write", "server.conf", kNoSpace)},
    });
}

// All rewrites in one run on a read-only directory: each fails in turn,
// the run goes on and ends with status 1.
TEST(SettingsFaults, EveryRewriteOfOneRunFailsCleanly) {
    // Standard output follows the order server memory, agent port, HTTPS port, credentials.
    // Standard error has three lines, because the server.conf failure writes nothing there.
    runFaultCases({
        {"all at once",
         Fault::ReadOnly,
         {"--set-max-mem", "1g", "--agent-port", "1", "--https-port", "8443", "--user", "a",
          "--pass", "b"},
         "Could not write to configuration file. Could not open the file, current changes would "
         "not be "
         "saved\nFailed to set server max memory value\n"
         "Failed to create backup file: Read-only file system\nCould not save config file\n"
         "Failed to set agent port\n"
         "Attempting to set HTTPS port for Orvix Server\nFailed to set port for server\n"
         "Failed to open outfile '" +
             kConfDir +
             "/adminreset.properties':Read-only file system\n"
             "Failed to set username and password\n",
         failedStep("open", "agent_config.bak", kReadOnly) +
             failedStep("open", "web.properties", kReadOnly) +
             failedStep("open", "adminreset.properties", kReadOnly)},
    });
}

// No conf directory at all: each writer fails at its first step, names the
// file, and creates nothing.
TEST(SettingsFaults, EveryWriterFailsCleanlyWithoutItsDirectory) {
    // The strerror text for ENOENT.
    const char* missing = "No such file or directory";
    // There is no fault or layout here, since kConfDir is never created.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // The agent port and memory ceiling writers expect empty standard error. The key writer fails
    // under the missing server.allow subdirectory.
    const Case cases[] = {
        {"http port", {"--http-port", "8080"},
         "Attempting to set HTTP port for Orvix Server\nFailed to set port for server\n",
         failedStep("open", "web.properties", missing)},
        {"defaults", {"--defaults"}, "", failedStep("open", "web.properties", missing)},
        {"credentials",
         {"--user", "a", "--pass", "b"},
         "Failed to open outfile '" + kConfDir + "/adminreset.properties':" + missing +
             "\nFailed to set username and password\n",
         failedStep("open", "adminreset.properties", missing)},
        {"agent port", {"--agent-port", "1"},
         "Could not open configuration file\nCould not read agent configuration file\n"
         "Failed to set agent port\n",
         ""},
        {"memory ceiling", {"--set-max-mem", "1g"},
         "Could not write to configuration file. Could not open the file, current changes would "
         "not be saved\nFailed to set server max memory value\n",
         ""},
        {"key", {"--stdin-key", "--key-filename", "k"},
         "Failed to open outfile '" + kConfDir + "/server.allow/k':" + missing +
             "\nFailed to save key file\n",
         failedStep("open", "server.allow/k", missing)},
    };
    // All cases share one sandbox, and each checks that kConfDir is still absent, so a writer that
    // created the directory would also change every case after it.
    e2e::inSandbox([&cases](Sandbox& sb) {
        sb.host(Host::Server);
        sb.overlayFile("/proc/meminfo", "MemTotal: 4194304 kB\n");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Result r = sb.run(c.args);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(sb.exists(kConfDir));
        }
    });
}

}  // namespace
