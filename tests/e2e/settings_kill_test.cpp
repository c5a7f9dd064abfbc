// Every settings and key file the tool writes, with the run killed at a
// random moment, a few hundred times: afterwards each file holds its old or
// its new content byte for byte, and no temporary file is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "kill_loop.h"
#include "sandbox.h"

namespace {

using e2e::Host;
using e2e::KillCase;
using e2e::Sandbox;

const std::string kBase = "/usr/sbin/keldra";
const std::string kConfDir = kBase + "/conf";

void killAtRandom(const KillCase& c, int sig, long share = 1) {
    e2e::inSandbox([&](Sandbox& sb) {
        sb.host(c.host);
        sb.overlayFile("/proc/meminfo", "MemTotal: 4194304 kB\n");
        e2e::killAtRandomIn(sb, c, sig, share);
    });
}

std::string lines(const std::string& line, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += line;
    }
    return text;
}

const KillCase kAgent = {"agent configuration and backup",
                         Host::Agent,
                         kConfDir,
                         {{"agent_config", "LocalPort=1167\n" + lines("# a comment line\n", 15000)},
                          {"agent_config.bak", "old backup\n"}},
                         {"--agent-port", "8080"},
                         ""};

const KillCase kWeb = {"web properties and port marker",
                       Host::Server,
                       kConfDir,
                       {{"web.properties", "http-port=81\nssl-port=444\n"}, {".port_set", "0"}},
                       {"--http-port", "8080"},
                       ""};

const KillCase kServerConf = {"server configuration",
                              Host::Server,
                              kConfDir,
                              {{"server.conf", "maxmemory=512\n" + lines("name=orvix\n", 10000)}},
                              {"--set-max-mem", "1g"},
                              ""};

const KillCase kReset = {"reset file and user marker",
                         Host::Server,
                         kConfDir,
                         {{"adminreset.properties", "admin.user=old\nadmin.pass=old\n"},
                          {".user_set", "0"}},
                         {"--user", "admin", "--pass", "pw"},
                         ""};

// The key directory on a tmpfs (the others are on an overlay over the
// host's file system).
const KillCase kKey = {"key file",
                       Host::Agent,
                       "/tmp/base/conf/server.allow",
                       {{"prod", std::string(4000, 'o')}, {"other", "another key\n"}},
                       {"--dev-test-paths", "/tmp/base", "--stdin-key", "--key-filename", "prod"},
                       std::string(4095, 'n')};

TEST(SettingsKill, AgentConfiguration) { killAtRandom(kAgent, SIGKILL); }
TEST(SettingsKill, WebPropertiesAndMarker) { killAtRandom(kWeb, SIGKILL); }
TEST(SettingsKill, ServerConfiguration) { killAtRandom(kServerConf, SIGKILL); }
TEST(SettingsKill, ResetFileAndMarker) { killAtRandom(kReset, SIGKILL); }
TEST(SettingsKill, KeyFile) { killAtRandom(kKey, SIGKILL); }

// The signals that ask a run to end remove its temporary files on the way.
TEST(SettingsKill, TerminatingSignals) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        killAtRandom(kAgent, sig, 6);
        killAtRandom(kKey, sig, 6);
    }
}

}  // namespace
