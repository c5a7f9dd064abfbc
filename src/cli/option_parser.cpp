/*
 * Turns the command line into the shared options record. parseOptions drives getopt_long over the
 * table of long options and a small set of short ones. Scanner errors go to reportScannerError,
 * which decides whether scanning continues. Every recognised code goes to applyOption, which
 * writes fields of the record; several flags also imply others, for example --tarball-only also
 * sets getModule, headerOnly and noBinary. --help, --version, some invalid values and missing
 * required arguments end the process directly.
 */
#include "cli/option_parser.h"

#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/usage.h"
#include "core/console.h"
#include "core/setup_options.h"

namespace keldra {
namespace {

// Long options and their internal codes; the codes appear in error messages.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"arch", required_argument, nullptr, 'a'},
    {"version", no_argument, nullptr, 'v'},
    {"no-scripts", no_argument, nullptr, '2'},
    {"silent", no_argument, nullptr, '9'},
    {"binary-only", no_argument, nullptr, '['},
    {"user", required_argument, nullptr, 'u'},
    {"pass", required_argument, nullptr, 'p'},
    {"dev-test-paths", required_argument, nullptr, '8'},
    {"defaults", no_argument, nullptr, '%'},
    {"get-module", no_argument, nullptr, '1'},
    {"get-https-port", no_argument, nullptr, '0'},
    {"force", no_argument, nullptr, 'B'},
    {"get-http-port", no_argument, nullptr, '+'},
    {"tarball-only", required_argument, nullptr, 'l'},
    {"custom-version", required_argument, nullptr, '$'},
    {"module-type", required_argument, nullptr, 'r'},
    {"http-port", required_argument, nullptr, 'c'},
    {"https-port", required_argument, nullptr, 'z'},
    {"dest", required_argument, nullptr, 'd'},
    {"debug", no_argument, nullptr, '3'},
    {"kernel-dir", required_argument, nullptr, 'k'},
    {"test-connection", no_argument, nullptr, '4'},
    {"no-binary", no_argument, nullptr, '5'},
    {"beta", no_argument, nullptr, '7'},
    {"header-only", no_argument, nullptr, '6'},
    {"agent-port", required_argument, nullptr, 'j'},
    {"agent-debug", required_argument, nullptr, ':'},
    {"get-key", required_argument, nullptr, 'E'},
    {"remove-key", required_argument, nullptr, 'C'},
    {"list-keys", no_argument, nullptr, 'D'},
    {"stdin-key", no_argument, nullptr, 'H'},
    {"key-filename", required_argument, nullptr, 'I'},
    {"host", required_argument, nullptr, 'J'},
    {"agent-bind-addr", required_argument, nullptr, 'K'},
    {"get-agent-bind-addr", no_argument, nullptr, 'L'},
    {"experimental", no_argument, nullptr, 'N'},
    {"set-max-mem", required_argument, nullptr, 'm'},
    {nullptr, 0, nullptr, 0},
};

// Only -[, -h, -v, -a, -u, -p, -c, -z, -l, -m and -$ exist as short forms. Every other code is
// reachable only through its long name.
constexpr const char* kShortOptions = "[hva:u:p:c:z:l:m:$:";

// Codes whose missing argument is reported as such.
constexpr const char* kCodesNeedingArgument = "uczla8$dk";

// Decides what a scanner error means. Returns true when scanning goes on.
bool reportScannerError(int code) {
    // The nonzero test is needed because strchr would also match code 0 against the string's
    // terminator.
    if (code != 0 && std::strchr(kCodesNeedingArgument, code) != nullptr) {
        std::fprintf(stderr, "Option -%c requires an argument.\n", code);
        return false;
    }
    if (code == 'p') {
        // A --pass without its argument is dropped; with --user the password is asked for.
        return true;
    }
    // An unrecognised long option leaves optopt at 0, so it falls through to the generic message
    // below.
    if (code > 0 && code < 128 && std::isprint(code)) {
        std::fprintf(stderr, "Unknown option `-%c'.\n", code);
        return false;
    }
    std::fprintf(stderr, "One or more options missing\n");
    return false;
}

void setModuleType(const char* value) {
    // Only the exact lowercase names are accepted; anything else ends the process with status 1.
    if (std::strcmp(value, "backupdriver") == 0) {
        options().moduleType = kModuleTypeBackupdriver;
    } else if (std::strcmp(value, "lumo") == 0) {
        options().moduleType = kModuleTypeLumo;
    } else {
        printLine("ERROR: Valid arguments to --module-type are backupdriver or lumo");
        std::exit(1);
    }
}

void setCustomVersion(const char* value) {
    // Only the first character is checked, so "2.1.0-100" and "2x" both pass. An accepted version
    // also turns on noBinary.
    if (!std::isdigit(static_cast<unsigned char>(value[0]))) {
        printLine("ERROR: --custom-version argument must be in the form of x.x.x-xxxx");
        printLine("  where x is a number. Contact support for a valid driver version");
        std::exit(1);
    }
    options().customVersion = value;
    options().noBinary = true;
}

void setAgentDebugOption(const char* value) {
    std::string text = value;
    // Only all-lowercase or all-uppercase spellings count, so "True" is rejected. A rejected value
    // prints a message, parsing goes on, and agentDebugSet stays false, so no debug change runs.
    if (text == "true" || text == "TRUE") {
        options().agentDebugValue = true;
    } else if (text == "false" || text == "FALSE") {
        options().agentDebugValue = false;
    } else {
        printLine("Invalid option for --agent-debug");
        return;
    }
    options().agentDebugSet = true;
}

// Applies one recognised option. Returns false when parsing must stop with a
// usage error.
void applyOption(int code, const char* arg) {
    SetupOptions& opts = options();
    // A value option given twice keeps its last value. Flags only ever switch fields on, never
    // off.
    switch (code) {
    case 'h':
        printUsage();
        std::exit(0);
    case 'a':
        // The arch is given as a name and goes through the same code mapping used at start-up.
        opts.arch = fixedField(archCode(arg), kArchFieldChars);
        break;
    case 'v':
        printVersionBanner();
        std::exit(0);
    case '2':
        opts.noScripts = true;
        break;
    case '9':
        opts.silent = true;
        break;
    case '[':
        opts.getModule = true;
        opts.binaryOnly = true;
        break;
    case 'u':
        opts.user = arg;
        break;
    case 'p':
        opts.pass = arg;
        break;
    case '8':
        // An empty base would put every settings path at the file system's
        // root ("/conf/...").
        if (arg == nullptr || *arg == '\0') {
            fatalError("--dev-test-paths needs a base directory");
        }
        opts.workingDirOverride = arg;
        break;
    case '%':
        opts.writeDefaults = true;
        break;
    case '1':
        opts.getModule = true;
        break;
    case '0':
        opts.getHttpsPort = true;
        break;
    case 'B':
        opts.force = true;
        break;
    case '+':
        opts.getHttpPort = true;
        break;
    case 'l':
        // getopt_long supplies a value for this required_argument option, so this check only
        // guards a direct call with null.
        if (arg == nullptr) {
            fatalError("No tarball name argument");
        }
        opts.headerOnly = true;
        opts.getModule = true;
        opts.noBinary = true;
        // The tarball name and the destination directory are both cut to kPathFieldChars through
        // fixedField.
        opts.tarballName = fixedField(arg, kPathFieldChars);
        break;
    case '$':
        setCustomVersion(arg);
        break;
    case 'r':
        setModuleType(arg);
        break;
    case 'c':
        opts.httpPort = arg;
        break;
    case 'z':
        opts.httpsPort = arg;
        break;
    case 'd':
        opts.destDir = fixedField(arg, kPathFieldChars);
        debugPrint("Setting new destination directory: %s\n", opts.destDir.c_str());
        break;
    case '3':
        opts.debug = true;
        printLine("DEBUG!!");
        break;
    case 'k':
        // Setting a kernel directory also turns on noScripts.
        opts.kernelDir = arg;
        opts.noScripts = true;
        break;
    case '4':
        opts.getModule = true;
        opts.testConnection = true;
        break;
    case '5':
        opts.getModule = true;
        opts.noBinary = true;
        break;
    case '7':
        opts.getModule = true;
        opts.beta = true;
        break;
    case '6':
        opts.getModule = true;
        opts.headerOnly = true;
        break;
    case 'j':
        opts.agentPort = arg;
        break;
    case ':':
        setAgentDebugOption(arg);
        break;
    case 'E':
        opts.getKeyUrl = arg;
        break;
    case 'C':
        opts.removeKeyName = arg;
        break;
    case 'D':
        opts.listKeys = true;
        break;
    case 'H':
        opts.stdinKey = true;
        break;
    case 'I':
        opts.keyFilename = arg;
        break;
    case 'J':
        if (arg == nullptr) {
            std::fputs("--host requires an argument", stdout);
            std::fflush(stdout);
            std::exit(1);
        }
        opts.buildHost = arg;
        break;
    case 'K':
        opts.agentBindAddr = arg;
        break;
    case 'L':
        opts.getAgentBindAddr = true;
        break;
    case 'N':
        opts.experimental = true;
        break;
    case 'm':
        opts.maxMem = arg;
        break;
    default:
        break;
    }
}

}  // namespace

std::string archCode(const std::string& machineName) {
    debugPrint("setting arch = %s", machineName.c_str());
    // The newline is part of the returned code. It is stored as given into the fixed-width arch
    // field.
    return machineName == "x86_64" ? "2\n" : "1\n";
}

int parseOptions(int argc, char** argv) {
    // Turning off opterr stops getopt from printing its own messages, so the ones from
    // reportScannerError are the only ones shown.
    opterr = 0;
    optind = 0;  // full re-initialisation of the scanner
    for (;;) {
        int code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (code == -1) {
            break;
        }
        // After an error that reportScannerError accepts (a bare --pass), scanning resumes with
        // the next argument.
        if (code == '?') {
            if (!reportScannerError(optopt)) {
                return 0;
            }
            continue;
        }
        // optarg is null for no_argument options. The cases for those ignore arg.
        applyOption(code, optarg);
    }
    // getopt_long moves non-option arguments to the end. They are listed here, but the parse still
    // succeeds.
    for (int i = optind; i < argc; ++i) {
        std::printf("Non-option argument %s\n", argv[i]);
    }
    std::fflush(stdout);
    return 1;
}

}  // namespace keldra
