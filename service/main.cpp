// keldra-buildd: the Keldra kernel module build service. Serves ready-made
// modules from its cache and runs build jobs for uploaded kernel headers,
// over TLS with client certificates. A second mode (--cache-add) puts a
// module into the cache.
#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "net/sigpipe.h"
#include "net/tls.h"
#include "service/build_jobs.h"
#include "service/files.h"
#include "service/module_cache.h"
#include "service/routes.h"
#include "service/scenarios.h"
#include "service/server.h"
#include "service/service_log.h"
#include "util/atomic_file.h"
#include "util/text_file.h"

namespace {

using namespace keldra::service;

// The name in front of every error message, in the help text and in the log's start line.
constexpr const char* kProgram = "keldra-buildd";
constexpr const char* kVersion = "1.0.0";
// The exit statuses the help text lists: 1 when a run fails, 2 for a usage error; success is 0.
constexpr int kExitRunFailure = 1;
constexpr int kExitUsage = 2;

// The initializers are the defaults: printHelp prints them from a default-constructed Options, and
// parseOptions overwrites only what the command line gives.
struct Options {
    // Serving.
    std::string listen = "127.0.0.1";
    // Port 0 lets the system pick a free port; --port-file then reports the one bound.
    int port = 443;
    std::string portFile;
    std::string cert = "/etc/keldra-buildd/service.pem";
    std::string clientCa = "/etc/keldra-buildd/client-ca.pem";
    std::string cacheDir = "/var/cache/keldra-buildd";
    std::string workDir = "/var/lib/keldra-buildd";
    int maxClients = 256;
    uint64_t maxUpload = kDefaultMaxUpload;
    int64_t jobRetention = 3600;
    std::string preparedDir;
    Scenario scenario = Scenario::None;
    // Real builds.
    std::string moduleSource = KELDRA_BUILDD_MODULE_SOURCE;
    std::string hostHeaders = "/usr/src";
    std::string buildUser = "nobody";
    int64_t buildTimeout = 600;
    // 2ull << 30 is 2 GiB (2147483648 bytes); maxUnpacked below uses the same value.
    uint64_t buildMemory = 2ull << 30;
    int maxBuilds = 2;
    uint64_t maxUnpacked = 2ull << 30;
    uint64_t maxMembers = 200000;
    std::string logFile;
    // Adding to the cache.
    std::string cacheAdd;
    std::string moduleType;
    bool beta = false;
    std::string procVersion;
    // An optional, so --kernel-version with an empty text still counts as given, while an empty
    // procVersion means the option is absent.
    std::optional<std::string> kernelVersion;
    std::string name;
    // Which options appeared, for the mode checks.
    std::string serveOnlySeen;
    std::string addOnlySeen;
};

// Ids start at 256, so none equals a character getopt_long returns itself, such as ':' for a
// missing value or '?' for an unknown option. The order matters: parseOptions classifies by ranges
// (kListen..kLog minus kCacheDir as serve-only, kModuleType..kName as add-only), so a new option
// must go into the right range.
enum OptionId {
    kListen = 256,
    kPort,
    kPortFile,
    kCert,
    kClientCa,
    kCacheDir,
    kWorkDir,
    kMaxClients,
    kMaxUpload,
    kJobRetention,
    kPreparedDir,
    kScenario,
    kModuleSource,
    kHostHeaders,
    kBuildUser,
    kBuildTimeout,
    kBuildMemory,
    kMaxBuilds,
    kMaxUnpacked,
    kMaxMembers,
    kLog,
    kCacheAdd,
    kModuleType,
    kBeta,
    kProcVersion,
    kKernelVersion,
    kName,
    kHelp,
    kVersionOption,
};

// Long options only, ended by the all-zero entry getopt_long expects; each val is an OptionId.
const struct option kLongOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"port", required_argument, nullptr, kPort},
    {"port-file", required_argument, nullptr, kPortFile},
    {"cert", required_argument, nullptr, kCert},
    {"client-ca", required_argument, nullptr, kClientCa},
    {"cache-dir", required_argument, nullptr, kCacheDir},
    {"work-dir", required_argument, nullptr, kWorkDir},
    {"max-clients", required_argument, nullptr, kMaxClients},
    {"max-upload", required_argument, nullptr, kMaxUpload},
    {"job-retention", required_argument, nullptr, kJobRetention},
    {"prepared-dir", required_argument, nullptr, kPreparedDir},
    {"scenario", required_argument, nullptr, kScenario},
    {"module-source", required_argument, nullptr, kModuleSource},
    {"host-headers", required_argument, nullptr, kHostHeaders},
    {"build-user", required_argument, nullptr, kBuildUser},
    {"build-timeout", required_argument, nullptr, kBuildTimeout},
    {"build-memory", required_argument, nullptr, kBuildMemory},
    {"max-builds", required_argument, nullptr, kMaxBuilds},
    {"max-unpacked", required_argument, nullptr, kMaxUnpacked},
    {"max-members", required_argument, nullptr, kMaxMembers},
    {"log", required_argument, nullptr, kLog},
    {"cache-add", required_argument, nullptr, kCacheAdd},
    {"module-type", required_argument, nullptr, kModuleType},
    {"beta", no_argument, nullptr, kBeta},
    {"proc-version", required_argument, nullptr, kProcVersion},
    {"kernel-version", required_argument, nullptr, kKernelVersion},
    {"name", required_argument, nullptr, kName},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// Every default is read from a default Options, so the text follows the initializers. The casts to
// long long and unsigned long long match %lld and %llu whatever the widths of int64_t and uint64_t
// are.
void printHelp() {
    Options defaults;
    std::printf(
        "Usage: %s [OPTION]...\n"
        "       %s --cache-add MODULE.ko --module-type backupdriver|lumo [--beta]\n"
        "              (--proc-version FILE | --kernel-version TEXT) [--name NAME.ko]\n"
        "              [--cache-dir DIR]\n"
        "\n"
        "The Keldra kernel module build service: serves ready-made kernel modules and\n"
        "build jobs over TLS to clients with a certificate from the client CAs.\n"
        "\n"
        "Serving:\n"
        "  --listen ADDR          IPv4 address to listen on (default %s)\n"
        "  --port N               TCP port, 0 for any free port (default %d)\n"
        "  --port-file PATH       write the bound port there once listening (default: none)\n"
        "  --cert PEM             the service's private key and certificate chain\n"
        "                         (default %s)\n"
        "  --client-ca PEM        CA certificates whose client certificates are accepted\n"
        "                         (default %s)\n"
        "  --cache-dir DIR        ready-made modules (default %s)\n"
        "  --work-dir DIR         build jobs (default %s)\n"
        "  --max-clients N        connections served at once (default %d)\n"
        "  --max-upload BYTES     largest upload accepted (default %llu)\n"
        "  --job-retention SECS   build jobs older than this are removed (default %lld)\n"
        "  --prepared-dir DIR     simulated builds for client tests: its one .ko file is\n"
        "                         every job's module, a failure.txt there makes jobs\n"
        "                         fail with its text (default: none, real builds)\n"
        "  --scenario NAME        answer with a deliberate fault, for client tests\n"
        "                         (default none)\n"
        "  --log FILE             append the log there (default: standard error)\n"
        "\n"
        "Real builds (make -C <uploaded tree> M=<module> modules, in bubblewrap):\n"
        "  --module-source DIR    the module built for uploads (default %s)\n"
        "  --host-headers DIR     this host's kernel header sets, DIR/linux-headers-<release>,\n"
        "                         which complete the uploaded trees (default %s)\n"
        "  --build-user NAME      the unprivileged user builds run as (default %s)\n"
        "  --build-timeout SECS   a build running longer is killed (default %lld)\n"
        "  --build-memory BYTES   address space of each build process (default %llu)\n"
        "  --max-builds N         builds run at once (default %d)\n"
        "  --max-unpacked BYTES   an upload may unpack to this much (default %llu)\n"
        "  --max-members N        an upload may hold this many members (default %llu)\n"
        "\n"
        "Adding a module to the cache:\n"
        "  --cache-add MODULE     the module file to add\n"
        "  --module-type TYPE     backupdriver or lumo\n"
        "  --beta                 the module is for beta clients\n"
        "  --proc-version FILE    the kernel's /proc/version (its last line identifies it)\n"
        "  --kernel-version TEXT  or the kernel's version line itself\n"
        "  --name NAME            file name clients receive (default: MODULE's name)\n"
        "\n"
        "  --help                 show this text\n"
        "  --version              show the version\n"
        "\n"
        "Scenarios (attachment faults answer lookups and downloads, and build jobs\n"
        "then end done without prepared results):\n",
        kProgram, kProgram, defaults.listen.c_str(), defaults.port, defaults.cert.c_str(),
        defaults.clientCa.c_str(), defaults.cacheDir.c_str(), defaults.workDir.c_str(),
        defaults.maxClients, static_cast<unsigned long long>(defaults.maxUpload),
        static_cast<long long>(defaults.jobRetention), defaults.moduleSource.c_str(),
        defaults.hostHeaders.c_str(), defaults.buildUser.c_str(),
        static_cast<long long>(defaults.buildTimeout),
        static_cast<unsigned long long>(defaults.buildMemory), defaults.maxBuilds,
        static_cast<unsigned long long>(defaults.maxUnpacked),
        static_cast<unsigned long long>(defaults.maxMembers));
    // The scenarios follow the main text one per line, each name padded to 24 columns.
    for (Scenario scenario : allScenarios()) {
        std::string name(scenarioName(scenario));
        std::string summary(scenarioSummary(scenario));
        std::printf("  %-24s %s\n", name.c_str(), summary.c_str());
    }
    std::printf(
        "\nExit status: 0 after a clean stop (SIGTERM or SIGINT) or a module added,\n"
        "1 when the service cannot start or the module cannot be added, 2 for a usage error.\n");
}

// Returns the usage status, so callers can return it directly as the exit status.
int usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", kProgram, message.c_str(), kProgram);
    return kExitUsage;
}

// Same message form as usageError but without the help hint, and with status 1.
int runFailure(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return kExitRunFailure;
}

// A whole decimal number within [low, high], nothing else.
std::optional<int64_t> number(const char* text, int64_t low, int64_t high) {
    // At most 18 digits, so the value cannot overflow int64_t (eighteen nines is below 2^63, about
    // 9.22e18). Signs and spaces are refused; leading zeros are accepted, so "0080" is 80.
    if (*text == '\0' || std::strlen(text) > 18) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (*c - '0');
    }
    // The range is checked only after the whole text has parsed.
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// Gives, for instance, "invalid value 'x' for --port: a port number from 0 to 65535".
std::string invalidValue(const char* option, const char* value, const char* expected) {
    return std::string("invalid value '") + value + "' for --" + option + ": " + expected;
}

// Parses the command line into `options`; returns an exit status when the
// run ends here (help, version, usage error), none to go on.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    ::opterr = 0;
    int id = 0;
    // There are no short options; the leading ':' makes a missing value return ':' instead of '?',
    // and opterr = 0 silences getopt's own messages.
    while ((id = ::getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1) {
        const char* value = ::optarg;
        const char* name = "";
        // Looks up the long name for messages and mode checks; for ':' and '?' nothing matches and
        // name stays "".
        for (const struct option& candidate : kLongOptions) {
            if (candidate.val == id) {
                name = candidate.name;
            }
        }
        // The range test relies on the enum order. cache-dir is excluded because both modes use
        // it, and only the last such option is kept, which is enough for one message.
        if (id >= kListen && id <= kLog && id != kCacheDir) {
            options.serveOnlySeen = name;
        }
        // The range starts at kModuleType, so --cache-add itself does not count as add-only.
        if (id >= kModuleType && id <= kName) {
            options.addOnlySeen = name;
        }
        switch (id) {
        case kListen:
            options.listen = value;
            break;
        case kPort:
            // Each numeric option is parsed by number with its own bounds; any failure ends the
            // run with status 2 before later options are read.
            if (auto port = number(value, 0, 65535)) {
                options.port = static_cast<int>(*port);
            } else {
                return usageError(invalidValue(name, value, "a port number from 0 to 65535"));
            }
            break;
        case kPortFile:
            options.portFile = value;
            break;
        case kCert:
            options.cert = value;
            break;
        case kClientCa:
            options.clientCa = value;
            break;
        case kCacheDir:
            options.cacheDir = value;
            break;
        case kWorkDir:
            options.workDir = value;
            break;
        case kMaxClients:
            if (auto count = number(value, 1, 100000)) {
                options.maxClients = static_cast<int>(*count);
            } else {
                return usageError(invalidValue(name, value, "a number from 1 to 100000"));
            }
            break;
        case kMaxUpload:
            // int64_t{1} << 50 is 1 PiB, the largest size accepted here and for --max-unpacked and
            // --build-memory.
            if (auto bytes = number(value, 1, int64_t{1} << 50)) {
                options.maxUpload = static_cast<uint64_t>(*bytes);
            } else {
                return usageError(invalidValue(name, value, "a positive number of bytes"));
            }
            break;
        case kJobRetention:
            // 100 years of seconds: 100 * 365 * 86400 = 3153600000, counted in int64_t.
            if (auto seconds = number(value, 1, int64_t{100} * 365 * 86400)) {
                options.jobRetention = *seconds;
            } else {
                return usageError(invalidValue(name, value, "a positive number of seconds"));
            }
            break;
        case kPreparedDir:
            options.preparedDir = value;
            break;
        case kScenario:
            if (auto scenario = scenarioByName(value)) {
                options.scenario = *scenario;
            } else {
                return usageError(std::string("unknown scenario '") + value + "'");
            }
            break;
        case kModuleSource:
            options.moduleSource = value;
            break;
        case kHostHeaders:
            options.hostHeaders = value;
            break;
        case kBuildUser:
            options.buildUser = value;
            break;
        case kBuildTimeout:
            if (auto seconds = number(value, 1, 86400)) {
                options.buildTimeout = *seconds;
            } else {
                return usageError(invalidValue(name, value, "a number of seconds from 1 to 86400"));
            }
            break;
        case kBuildMemory:
            // int64_t{64} << 20 is 64 MiB (67108864 bytes), the smallest memory limit accepted.
            if (auto bytes = number(value, int64_t{64} << 20, int64_t{1} << 50)) {
                options.buildMemory = static_cast<uint64_t>(*bytes);
            } else {
                return usageError(invalidValue(name, value, "a number of bytes, at least 64 MiB"));
            }
            break;
        case kMaxBuilds:
            if (auto count = number(value, 1, 64)) {
                options.maxBuilds = static_cast<int>(*count);
            } else {
                return usageError(invalidValue(name, value, "a number from 1 to 64"));
            }
            break;
        case kMaxUnpacked:
            if (auto bytes = number(value, 1, int64_t{1} << 50)) {
                options.maxUnpacked = static_cast<uint64_t>(*bytes);
            } else {
                return usageError(invalidValue(name, value, "a positive number of bytes"));
            }
            break;
        case kMaxMembers:
            if (auto count = number(value, 1, 100000000)) {
                options.maxMembers = static_cast<uint64_t>(*count);
            } else {
                return usageError(invalidValue(name, value, "a number from 1 to 100000000"));
            }
            break;
        case kLog:
            options.logFile = value;
            break;
        case kCacheAdd:
            options.cacheAdd = value;
            break;
        case kModuleType:
            // The comparison is exact and case-sensitive: "Lumo" is refused.
            if (std::string(value) != "backupdriver" && std::string(value) != "lumo") {
                return usageError(invalidValue(name, value, "backupdriver or lumo"));
            }
            options.moduleType = value;
            break;
        case kBeta:
            options.beta = true;
            break;
        case kProcVersion:
            options.procVersion = value;
            break;
        case kKernelVersion:
            options.kernelVersion = value;
            break;
        case kName:
            options.name = value;
            break;
        case kHelp:
            printHelp();
            // Help and version end the run with 0 before any mode check, whatever else was given.
            return 0;
        case kVersionOption:
            std::printf("%s %s\n", kProgram, kVersion);
            return 0;
        case ':':
            // argv[optind - 1] is the word getopt_long has just consumed, shown as the user typed
            // it.
            return usageError(std::string("option '") + argv[::optind - 1] + "' needs a value");
        default:
            return usageError(std::string("unknown option '") + argv[::optind - 1] + "'");
        }
    }
    // Plain operands are not accepted in either mode.
    if (::optind < argc) {
        return usageError(std::string("unexpected argument '") + argv[::optind] + "'");
    }
    // The mode checks come after all options are read, so their order does not matter: "--beta
    // --cache-add m.ko" is accepted.
    if (options.cacheAdd.empty() && !options.addOnlySeen.empty()) {
        return usageError("--" + options.addOnlySeen + " is only used with --cache-add");
    }
    if (!options.cacheAdd.empty() && !options.serveOnlySeen.empty()) {
        return usageError("--" + options.serveOnlySeen + " is not used with --cache-add");
    }
    return std::nullopt;
}

// ---- Adding a module to the cache ----

int addToCache(const Options& options) {
    // Checked here rather than in parseOptions because it is required only in this mode.
    if (options.moduleType.empty()) {
        return usageError("--cache-add needs --module-type backupdriver or lumo");
    }
    // The sides are equal when both options or neither are given, and either case is refused.
    if (options.procVersion.empty() == !options.kernelVersion.has_value()) {
        return usageError("--cache-add needs exactly one of --proc-version and --kernel-version");
    }
    std::string name = options.name;
    if (name.empty()) {
        // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole argument is
        // the name; "/tmp/x/mod.ko" gives "mod.ko".
        name = options.cacheAdd.substr(options.cacheAdd.rfind('/') + 1);
    }
    if (!isModuleFileName(name)) {
        return usageError("invalid module file name '" + name +
                          "': it must be a plain file name (no '/', no leading '.')");
    }
    std::string fingerprint;
    if (options.kernelVersion) {
        // A multi-line text is refused here; with --proc-version the whole file's text goes to
        // kernelFingerprint.
        if (options.kernelVersion->find('\n') != std::string::npos) {
            return usageError("--kernel-version takes a single line");
        }
        fingerprint = kernelFingerprint(*options.kernelVersion);
    } else {
        auto text = keldra::readTextFile(options.procVersion);
        if (!text) {
            return runFailure("cannot read " + options.procVersion + ": " + std::strerror(errno));
        }
        fingerprint = kernelFingerprint(*text);
    }
    // The key combines the fingerprint, the module type's constant, and beta as 1 or 0; beta is
    // printed as that number below.
    CacheKey key{fingerprint,
                 options.moduleType == "lumo" ? kModuleTypeLumo : kModuleTypeBackupdriver,
                 options.beta ? 1 : 0};
    ModuleCache cache(options.cacheDir);
    CacheInsert inserted = cache.insert(key, name, options.cacheAdd);
    if (!inserted.ok) {
        return runFailure(inserted.error);
    }
    // Reports the path the cache stored the module under, for the operator to check.
    std::printf("cached %s (kernel %s, %s, beta %d)\n", inserted.path.c_str(), fingerprint.c_str(),
                options.moduleType.c_str(), key.beta);
    return 0;
}

// ---- Serving ----

int gStopWrite = -1;

// Does only a write and an errno save and restore. The restore keeps the interrupted code's errno
// intact. While gStopWrite is -1 the write just fails, and since the pipe is non-blocking a full
// pipe makes it fail rather than hang the handler.
void onStopSignal(int) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(gStopWrite, &byte, 1);
    errno = saved;
}

std::string tlsSetupFailure(keldra::net::TlsSetupError error, const Options& options) {
    // Text the TLS library left about the failure, added in parentheses when there is any.
    std::string detail = keldra::net::takeTlsErrorText();
    std::string message;
    switch (error) {
    case keldra::net::TlsSetupError::Certificate:
        message = options.cert + ": no usable certificate";
        break;
    case keldra::net::TlsSetupError::PrivateKey:
        message =
            options.cert + ": no usable private key, or the key does not match the certificate";
        break;
    case keldra::net::TlsSetupError::TrustAnchors:
        message = options.clientCa + ": no usable CA certificate";
        break;
    // Covers None and every other setup error.
    default:
        message = "the TLS library could not make a server context";
        break;
    }
    return detail.empty() ? message : message + " (" + detail + ")";
}

// The build user's ids; none, with `error` set, for an unknown user or root.
std::optional<std::pair<uid_t, gid_t>> lookUpUser(const std::string& name, std::string& error) {
    // getpwnam_r writes the entry's strings into buffer, which must stay alive while entry is
    // used.
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    int failure = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // found is null both for an unknown user (failure 0) and for a failed lookup, where the error
    // number is appended.
    if (found == nullptr) {
        error = "the build user " + name + " does not exist" +
                (failure != 0 ? std::string(": ") + std::strerror(failure) : std::string());
        return std::nullopt;
    }
    // A uid or gid of 0 is refused, so builds never run as root or in the root group.
    if (entry.pw_uid == 0 || entry.pw_gid == 0) {
        error = "the build user " + name +
                " is root or in the root group: builds need an "
                "unprivileged user";
        return std::nullopt;
    }
    return std::pair{entry.pw_uid, entry.pw_gid};
}

std::optional<std::string> readPem(const std::string& path, const char* what, std::string& error) {
    // On failure the message relies on errno left by readTextFile.
    auto text = keldra::readTextFile(path);
    if (!text) {
        error = std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // An empty file is refused for both the certificate and the client CA.
    if (text->empty()) {
        error = std::string("the ") + what + " " + path + " is empty";
        return std::nullopt;
    }
    return text;
}

std::string buildsSummary(const Options& options) {
    // A prepared directory takes precedence over a scenario's module in this summary; otherwise
    // builds are real.
    if (!options.preparedDir.empty()) {
        return "simulated from " + options.preparedDir;
    }
    if (suppliesModule(options.scenario)) {
        return "simulated with the scenario's module";
    }
    return "real as " + options.buildUser + ", at most " + std::to_string(options.maxBuilds) +
           " at once";
}

int serve(const Options& options) {
    // SIGPIPE stays ignored for as long as this object lives, the whole serving run.
    keldra::net::SigpipeIgnored sigpipe;
    ServiceLog log;
    // Only the log file is opened here; startup failures still go to standard error through
    // runFailure.
    if (!options.logFile.empty() && !log.openFile(options.logFile)) {
        return runFailure("cannot open the log file " + options.logFile + ": " +
                          std::strerror(errno));
    }

    // A stop signal from here on ends the run cleanly: the byte waits in the
    // pipe until the accept loop reads it.
    int stopPipe[2];
    // Non-blocking for the handler's sake; O_CLOEXEC keeps both ends out of programs the service
    // executes.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return runFailure(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    keldra::UniqueFd stopRead(stopPipe[0]);
    keldra::UniqueFd stopWrite(stopPipe[1]);
    // Set before the handlers are installed, so an early signal already finds the pipe.
    gStopWrite = stopWrite.get();
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    // SA_RESTART makes calls interrupted by the signal resume instead of failing with EINTR.
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);

    std::string error;
    auto identity = readPem(options.cert, "certificate file", error);
    if (!identity) {
        return runFailure(error);
    }
    // An empty CA text would mean "no client certificate needed": refuse it.
    auto clientCa = readPem(options.clientCa, "client CA file", error);
    if (!clientCa) {
        return runFailure(error);
    }
    keldra::net::TlsSetupError setup = keldra::net::TlsSetupError::None;
    // The context is built from both texts; when it cannot be, `setup` tells which part failed.
    keldra::net::TlsContext tls = keldra::net::TlsContext::server({*identity, *clientCa}, setup);
    if (!tls) {
        return runFailure(tlsSetupFailure(setup, options));
    }

    // A wrong prepared directory fails the start, rather than each job later.
    if (!options.preparedDir.empty()) {
        struct stat info {};
        if (::stat(options.preparedDir.c_str(), &info) != 0) {
            return runFailure("prepared results directory " + options.preparedDir + ": " +
                              std::strerror(errno));
        }
        if (!S_ISDIR(info.st_mode)) {
            return runFailure("prepared results directory " + options.preparedDir +
                              ": not a directory");
        }
    }

    JobSettings jobSettings;
    jobSettings.workDir = options.workDir;
    jobSettings.preparedDir = options.preparedDir;
    jobSettings.retention = std::chrono::seconds(options.jobRetention);
    jobSettings.scenarioModule = suppliesModule(options.scenario);
    jobSettings.maxBuilds = options.maxBuilds;
    BuildSettings& build = jobSettings.build;
    build.moduleSource = options.moduleSource;
    build.hostHeaders = options.hostHeaders;
    build.buildUser = options.buildUser;
    build.limits.wallClock = std::chrono::seconds(options.buildTimeout);
    build.limits.memoryBytes = options.buildMemory;
    build.unpack.maxBytes = options.maxUnpacked;
    build.unpack.maxMembers = options.maxMembers;
    // The build user is checked before listening, so a missing or root user stops the service
    // before it takes the port.
    if (auto user = lookUpUser(options.buildUser, error)) {
        build.uid = user->first;
        build.gid = user->second;
    } else {
        return runFailure(error);
    }

    // The port first: a second service started by mistake must fail before
    // it touches the directories of the one already running.
    ModuleCache cache(options.cacheDir);
    // jobs keeps the cache and the log by pointer; both outlive it, since all three live until
    // serve returns.
    BuildJobs jobs(jobSettings, &cache, &log);
    ServiceContext context{cache, jobs, options.scenario, options.maxUpload};
    ServerSettings settings;
    settings.listenAddress = options.listen;
    settings.port = options.port;
    settings.maxClients = options.maxClients;
    Server server(settings, tls, context, log);
    if (!server.listen(error)) {
        return runFailure(error);
    }
    // Only the cache directory is made here, after the port is held.
    if (!makeDirectories(options.cacheDir)) {
        return runFailure("cannot create the cache directory " + options.cacheDir + ": " +
                          std::strerror(errno));
    }
    if (!jobs.start(error)) {
        return runFailure(error);
    }

    if (!options.portFile.empty()) {
        // Written after listen, so with --port 0 the file holds the port actually chosen; the
        // atomic replace means readers see either the old text or the whole new one.
        auto written = keldra::replaceFileAtomically(options.portFile,
                                                     std::to_string(server.port()) + "\n", 0644, 0);
        if (!written.ok) {
            return runFailure("cannot write the port file " + options.portFile + ": " +
                              std::strerror(written.error));
        }
    }
    log.line(std::string(kProgram) + " " + kVersion + " listening on " + options.listen + ":" +
             std::to_string(server.port()) + " (max " + std::to_string(options.maxClients) +
             " clients, cache " + options.cacheDir + ", work " + options.workDir + ", builds " +
             buildsSummary(options) + ", scenario " + std::string(scenarioName(options.scenario)) +
             ")");
    // Serves until a byte arrives on stopRead, which the signal handler writes.
    server.run(stopRead.get());

    // The default handlers come back first, so a further signal during teardown ends the process
    // at once. gStopWrite is cleared before stopWrite closes when serve returns.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &defaults, nullptr);
    ::sigaction(SIGINT, &defaults, nullptr);
    gStopWrite = -1;
    return 0;
}

}  // namespace

// Options are parsed first; a returned status (help, version, usage error) ends the run.
// --cache-add selects the adding mode; otherwise the service runs.
int main(int argc, char** argv) {
    Options options;
    if (auto status = parseOptions(argc, argv, options)) {
        return *status;
    }
    if (!options.cacheAdd.empty()) {
        return addToCache(options);
    }
    return serve(options);
}
