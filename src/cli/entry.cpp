/*
 * Runs one invocation of the setup tool. runSetup sets start-up defaults, parses the command line
 * into the shared options record, and then runs each requested operation in a fixed order. Each
 * operation reports its outcome to a DispatchState, which decides the exit status. Getters, fatal
 * key errors and some module retrieval outcomes end the process early through exitWith, and that
 * status still counts any failure recorded before them. If no operation ran at all, the run is
 * treated as a usage error.
 */
#include "cli/entry.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agentconf/agent_config.h"
#include "cli/option_parser.h"
#include "cli/password_prompt.h"
#include "cli/usage.h"
#include "core/components.h"
#include "core/console.h"
#include "core/program_name.h"
#include "core/setup_options.h"
#include "core/system_identity.h"
#include "keys/key_fetch.h"
#include "keys/key_store.h"
#include "kmod/module_retrieval.h"
#include "net/trace.h"
#include "serverconf/admin_reset.h"
#include "serverconf/memory_ceiling.h"
#include "serverconf/web_listener.h"
#include "util/temp_files.h"

namespace keldra {
namespace {

// The marker is checked only for existence at start-up; when it is absent, experimental is already
// true before parsing, and --experimental can only set it to true.
constexpr const char* kExperimentalMarker = "/usr/sbin/keldra/.experimental";

// What the dispatch has done so far: whether any operation ran, and whether
// any of them failed (which makes the exit status 1).
struct DispatchState {
    bool ranOperation = false;
    bool failed = false;

    // The failure flag only ever turns on. For example, ran(false) followed by ran(true) still
    // gives exit status 1.
    void ran(bool succeeded) {
        ranOperation = true;
        failed = failed || !succeeded;
    }
    int exitStatus() const { return failed ? 1 : 0; }
};

bool silent() { return options().silent; }

// Every early end of a run goes through here, so stdout is flushed before the process stops.
[[noreturn]] void exitWith(int status) {
    std::fflush(stdout);
    std::exit(status);
}

// When buagent is installed and neither lumo nor the agent is, the run defaults to fetching a
// backupdriver module. That default is what lets runSetup continue with no arguments at all.
void applyStartupDefaults() {
    SetupOptions& opts = options();
    bool buagent = isBuagentInstalled();
    bool lumo = isLumoInstalled();
    if (buagent && !lumo && !isAgentInstalled()) {
        opts.agentOnlyDefault = true;
        opts.moduleType = kModuleTypeBackupdriver;
        opts.getModule = true;
    }
    // These values are set before parsing, so --arch and --dest replace them.
    opts.arch = fixedField(archCode(systemIdentity().machine), kArchFieldChars);
    opts.destDir = buagent && !isLumoInstalled() ? "/lib/modules/buagent" : "/lib/modules/keldra";
    setProgramName("keldra-setup");
}

// Asks twice for the password when --user came without --pass.
void promptForMissingPassword() {
    SetupOptions& opts = options();
    // Nothing is asked when there is no --user or when --pass already supplied a password.
    if (!opts.user || opts.pass) {
        return;
    }
    auto first = promptPassword("Password: ");
    if (!first) {
        printLine("You must enter a password");
        exitWith(1);
    }
    auto second = promptPassword("  Verify: ");
    if (!second) {
        printLine("You must enter a password");
        exitWith(1);
    }
    // The two entries must match exactly, or the run ends with status 1.
    if (*first != *second) {
        printLine("Passwords do not match");
        exitWith(1);
    }
    opts.pass = *first;
}

// The three getters: the first requested one prints its value and ends the
// run. A failure earlier in the run still makes the status 1.
void runGetters(const DispatchState& state) {
    // Only one getter can print per run. The bind address wins over the ports, and HTTPS wins over
    // HTTP when both port flags are given.
    SetupOptions& opts = options();
    if (opts.getAgentBindAddr) {
        auto address = readAgentBindAddr();
        if (!address) {
            consolePrint("Could not retrieve bind address from configuration\n");
            // A missing value ends the run with status 1, whatever ran before.
            exitWith(1);
        }
        std::printf("Agent Bind Address: %s\n", address->c_str());
        exitWith(state.exitStatus());
    }
    if (opts.getHttpsPort || opts.getHttpPort) {
        auto port = opts.getHttpsPort ? getConfiguredHttpsPort() : getConfiguredHttpPort();
        if (!port) {
            consolePrint("Could not retrieve port value from configuration\n");
            exitWith(1);
        }
        std::printf(opts.getHttpsPort ? "Server HTTPS Port: %s\n" : "Server HTTP Port: %s\n",
                    port->c_str());
        exitWith(state.exitStatus());
    }
}

void touchMarker(const char* relative, const char* failureMessage) {
    // The path is resolved under the working directory. A marker that cannot be touched ends the
    // run with status 1, even though the setting itself was already changed.
    auto path = pathUnderWorkingDir(relative);
    if (!path || touchConfigCheck(*path) != 1) {
        consolePrint("%s", failureMessage);
        exitWith(1);
    }
}

void runMaxMemory(DispatchState& state) {
    // Callers reach this only when maxMem holds a value. Here setServerMaxMemory reports success
    // as 1, while the agent setters and resetAdminCredentials report success as 0.
    int result = setServerMaxMemory(options().maxMem->c_str());
    if (result == 1) {
        if (!silent()) {
            consolePrint("Server max memory set\n");
        }
    } else {
        consolePrint("Failed to set server max memory value\n");
    }
    state.ran(result == 1);
}

// Each agent setting that was given is applied in turn: bind address, then port, then debug. Each
// one counts as a separate operation, so one failing does not stop the others.
void runAgentSettings(DispatchState& state) {
    SetupOptions& opts = options();
    if (opts.agentBindAddr) {
        bool ok = setAgentBindAddr(opts.agentBindAddr->c_str()) == 0;
        if (ok) {
            if (!silent()) {
                consolePrint("Agent bind address set\n");
            }
        } else {
            consolePrint("Failed to set agent bind address\n");
        }
        state.ran(ok);
    }
    if (opts.agentPort) {
        bool ok = setAgentPort(opts.agentPort->c_str()) == 0;
        if (ok) {
            if (!silent()) {
                consolePrint("Agent port set\n");
            }
        } else {
            consolePrint("Failed to set agent port\n");
        }
        state.ran(ok);
    }
    if (opts.agentDebugSet) {
        bool ok = setAgentDebug(opts.agentDebugValue) == 0;
        if (ok) {
            if (!silent()) {
                consolePrint("Agent debug logging set\n");
            }
            // This notice is printed even when --silent is given.
            printAgentRestartNotice();
        } else {
            consolePrint("Failed to modify agent debug logging\n");
        }
        state.ran(ok);
    }
}

// The HTTPS and HTTP ports can both be set in one run. Their setters report success as 1, and the
// port marker is touched after each success.
void runServerPorts(DispatchState& state) {
    SetupOptions& opts = options();
    if (opts.httpsPort) {
        int ret = setHttpsPort(opts.httpsPort->c_str());
        debugPrint("ret=%d", ret);
        if (ret == 1) {
            if (!silent()) {
                consolePrint("Server HTTPS Port set\n");
                printServerRestartNotice();
            }
            touchMarker("conf/.port_set", "Failed to update config check\n");
        } else if (!silent()) {
            consolePrint("Failed to set port for server\n");
        }
        state.ran(ret == 1);
    }
    if (opts.httpPort) {
        debugPrint("Seting http port");
        int ret = setHttpPort(opts.httpPort->c_str());
        debugPrint("ret=%d", ret);
        if (ret == 1) {
            if (!silent()) {
                consolePrint("Server HTTP Port set\n");
                printServerRestartNotice();
            }
            touchMarker("conf/.port_set", "Failed to update config check\n");
        } else {
            consolePrint("Failed to set port for server\n");
        }
        state.ran(ret == 1);
    }
}

void runCredentialsReset(DispatchState& state) {
    SetupOptions& opts = options();
    // The earlier prompt supplies pass whenever user was given, so skipping here means no --user
    // was given.
    if (!opts.user || !opts.pass) {
        return;
    }
    int ret = resetAdminCredentials(*opts.user, *opts.pass);
    debugPrint("ret=%d", ret);
    if (ret == 0) {
        if (!silent()) {
            consolePrint("Server username and password set\n");
            printServerRestartNotice();
        }
        touchMarker("conf/.user_set", "Failed to update config check");
    } else {
        consolePrint("Failed to set username and password\n");
    }
    state.ran(ret == 0);
}

// When the retrieval outcome says the run ends, every later operation is skipped, including the
// key operations.
void runModuleRetrieval(DispatchState& state) {
    debugPrint("Retrieving kernel module");
    RetrievalOutcome outcome = retrieveKernelModule();
    state.ran(outcome.succeeded);
    if (outcome.endsRun) {
        exitWith(state.exitStatus());
    }
}

// Saves a key under `name`; a key that cannot be saved ends the run.
void installKey(const std::string& name, std::string& key) {
    // saveKey signals failure with 1, which is the reverse of the agent setters' convention.
    int ret = saveKey(name, key);
    debugPrint("saveKey returned: %d", ret);
    if (ret == 1) {
        consolePrint("Failed to save key file\n");
        exitWith(1);
    }
    if (!silent()) {
        consolePrint("Key '%s' successfully installed.\n", name.c_str());
    }
}

void runStdinKey(DispatchState& state) {
    SetupOptions& opts = options();
    // Without a key file name, the run exits before anything is read from stdin.
    if (!opts.keyFilename) {
        consolePrint("--stdin-key requires --key-filename as an argument\n");
        exitWith(1);
    }
    auto key = readStdinKey();
    if (!key) {
        consolePrint("No key data entered");
        state.ran(false);
        return;
    }
    installKey(*opts.keyFilename, *key);
    state.ran(true);
}

void runFetchKey(DispatchState& state) {
    SetupOptions& opts = options();
    // getKeyUrl must hold a value here; runSetup calls this only when it does.
    auto key = fetchServerKey(*opts.getKeyUrl);
    if (!key) {
        consolePrint("Unable to get key from remote Orvix Server\n");
        state.ran(false);
        return;
    }
    // The key's name comes from --key-filename if given. Otherwise it is taken from the URL, and
    // failing that it is generated from the fetched key.
    if (!opts.keyFilename) {
        auto name = keyNameFromUrl(*opts.getKeyUrl);
        opts.keyFilename = name ? *name : generateKeyName(*key);
    }
    installKey(*opts.keyFilename, *key);
    if (!silent()) {
        if (auto fingerprint = keyFingerprint(*key)) {
            consolePrint("Key fingerprint: %s\n", fingerprint->c_str());
        }
    }
    state.ran(true);
}

void runListKeys(DispatchState& state) {
    std::vector<std::string> names;
    // A directory that cannot be read still prints the empty list; the
    // run then fails.
    bool failed = false;
    size_t count = collectKeyNames(names, &failed);
    printKeyList(names, count);
    state.ran(!failed);
}

void runRemoveKey(DispatchState& state) {
    bool removed = removeKey(*options().removeKeyName) != 0;
    if (!removed) {
        consolePrint("Failed to delete key.\n");
    } else if (!silent()) {
        consolePrint("Key successfully deleted.\n");
    }
    state.ran(removed);
}

}  // namespace

// The order of the steps below matters. Max memory runs before the password prompt, and the
// getters run after both. The --pass-without-user check comes only after that, so it can reject a
// run whose max memory was already set.
int runSetup(int argc, char** argv) {
    // A run ended by SIGTERM, SIGINT or SIGHUP leaves no temporary file.
    removeTemporariesOnSignals();
    // The connection layer's trace lines join the debug trace.
    net::setTraceFunction([](const char* line) { debugPrint("%s", line); });
    applyStartupDefaults();
    SetupOptions& opts = options();
    // With no arguments, the run continues only when start-up chose the agent-only default.
    if (argc <= 1 && !opts.agentOnlyDefault) {
        printUsage();
        return 1;
    }
    if (!fileExists(kExperimentalMarker)) {
        opts.experimental = true;
    }
    if (parseOptions(argc, argv) == 0) {
        printUsage();
        return 1;
    }

    // This branch returns before the getters and before any operation, including --set-max-mem.
    if (opts.writeDefaults) {
        // Only the defaults are written; nothing is read first.
        return WriteServerConfig() == 1 ? 0 : 1;
    }

    DispatchState state;
    if (opts.maxMem) {
        runMaxMemory(state);
    }
    // The prompt comes before the getters, so a --user given alongside a getter still asks for the
    // password.
    promptForMissingPassword();
    runGetters(state);
    if (opts.pass && !opts.user) {
        consolePrint("ERROR: username and password must both be set\n");
        printUsage();
        return 1;
    }
    runAgentSettings(state);
    runServerPorts(state);
    runCredentialsReset(state);
    if (opts.getModule) {
        runModuleRetrieval(state);
    }
    if (opts.stdinKey) {
        runStdinKey(state);
    }
    if (opts.getKeyUrl) {
        runFetchKey(state);
    }
    if (opts.listKeys) {
        runListKeys(state);
    }
    if (opts.removeKeyName) {
        runRemoveKey(state);
    }
    // For example, a run with only --silent performs nothing, prints the usage and returns 1.
    if (!state.ranOperation) {
        consolePrint("You must specify an operation to complete\n");
        printUsage();
        return 1;
    }
    std::fflush(stdout);
    return state.exitStatus();
}

}  // namespace keldra
