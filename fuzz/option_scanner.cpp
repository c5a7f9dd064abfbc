// The option scanner on argument vectors. The input is the arguments after
// the program name, separated by zero bytes. --help, --version and invalid
// --module-type or --custom-version values end the process: the target is
// linked with -Wl,--wrap=exit so that such an end returns here instead.
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_parser.h"
#include "core/setup_options.h"
#include "fuzz_check.h"

namespace {

std::jmp_buf scanEnd;
bool scanning = false;
int exitStatus = 0;

// The end of a scan: its result, or the status it ended the process with.
struct Outcome {
    bool exited = false;
    int result = 0;
    std::string record;
    bool operator==(const Outcome&) const = default;
};

std::string text(const std::optional<std::string>& value) {
    return value ? "[" + *value + "]" : "-";
}

// Every field of the options record, as one text.
std::string recordText(const keldra::SetupOptions& o) {
    std::string flags;
    for (bool flag : {o.agentOnlyDefault, o.getModule,       o.experimental,  o.debug,
                      o.silent,           o.noScripts,       o.binaryOnly,    o.noBinary,
                      o.headerOnly,       o.testConnection,  o.beta,          o.getHttpPort,
                      o.getHttpsPort,     o.force,           o.writeDefaults, o.getAgentBindAddr,
                      o.agentDebugSet,    o.agentDebugValue, o.listKeys,      o.stdinKey}) {
        flags += flag ? '1' : '0';
    }
    return flags + " " + std::to_string(o.moduleType) + " [" + o.arch + "][" + o.destDir + "][" +
           o.tarballName + "][" + o.buildHost + "] " + text(o.customVersion) + text(o.kernelDir) +
           text(o.user) + text(o.pass) + text(o.httpPort) + text(o.httpsPort) + text(o.maxMem) +
           text(o.workingDirOverride) + text(o.agentPort) + text(o.agentBindAddr) +
           text(o.getKeyUrl) + text(o.removeKeyName) + text(o.keyFilename);
}

// Scans a fresh copy of `arguments` from default options.
Outcome scan(const std::vector<std::string>& arguments) {
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    keldra::resetOptions();
    Outcome outcome;
    // Nothing with a destructor lives between here and the scanner's exit
    // calls, so leaving them by longjmp skips no clean-up.
    if (setjmp(scanEnd) == 0) {
        scanning = true;
        outcome.result = keldra::parseOptions(static_cast<int>(argv.size() - 1), argv.data());
    } else {
        outcome.exited = true;
        outcome.result = exitStatus;
    }
    scanning = false;
    outcome.record = recordText(keldra::options());
    return outcome;
}

std::vector<std::string> argumentsOf(std::string_view input) {
    std::vector<std::string> arguments{"keldra-setup"};
    while (!input.empty() && arguments.size() < 64) {
        size_t end = input.find('\0');
        arguments.emplace_back(input.substr(0, end));
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    }
    return arguments;
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (scanning) {
        exitStatus = status;
        std::longjmp(scanEnd, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments = argumentsOf(input);
    Outcome first = scan(arguments);
    if (first.exited) {
        // --help and --version end with 0, a refused value with 1.
        FUZZ_CHECK(first.result == 0 || first.result == 1);
    } else {
        FUZZ_CHECK(first.result == 0 || first.result == 1);
        const keldra::SetupOptions& o = keldra::options();
        FUZZ_CHECK(o.moduleType == keldra::kModuleTypeBackupdriver ||
                   o.moduleType == keldra::kModuleTypeLumo);
        FUZZ_CHECK(o.arch.empty() || o.arch == "1\n" || o.arch == "2\n");
        FUZZ_CHECK(o.destDir.size() <= keldra::kPathFieldChars);
        FUZZ_CHECK(o.tarballName.size() <= keldra::kPathFieldChars);
        FUZZ_CHECK(!o.customVersion ||
                   (!o.customVersion->empty() &&
                    std::isdigit(static_cast<unsigned char>(o.customVersion->front()))));
    }
    // A scan starts afresh: a scan of other arguments in between, even one
    // that stopped in the middle of a cluster of short options, changes
    // nothing.
    std::vector<std::string> other{"keldra-setup", "-[q[", "--dest"};
    scan(other);
    FUZZ_CHECK(scan(arguments) == first);
    return 0;
}
