// The option scanner on argument vectors: what each option records, how
// errors are reported, and which options end the process.
#include "cli/option_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/setup_options.h"

namespace keldra {
namespace {

struct Parsed {
    int result = -1;
    std::string out;
    std::string err;
};

// The args are taken by value, so each data() pointer stays valid through the call. The program
// name goes in front as argv[0] and a null pointer ends the vector, as main receives it. Options
// are reset first, so no earlier case leaks in.
int parseOnly(std::vector<std::string> args) {
    resetOptions();
    args.insert(args.begin(), "keldra-setup");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return parseOptions(static_cast<int>(args.size()), argv.data());
}

Parsed parse(std::vector<std::string> args) {
    // Both streams are captured before the parse and read back after it, so anything printed while
    // parsing lands in out and err.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Parsed parsed;
    parsed.result = parseOnly(std::move(args));
    parsed.out = testing::internal::GetCapturedStdout();
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

struct OptionCase {
    std::vector<std::string> args;
    // holds is checked against the global options() after the parse.
    std::function<bool(const SetupOptions&)> holds;
    const char* what;
};

TEST(OptionParser, RecordsEachOption) {
    // Each case must return 1 with nothing on stderr. arch is stored as archCode's text, and
    // several options also set getModule, noBinary or noScripts, as their predicates show.
    const std::vector<OptionCase> cases = {
        {{"--arch", "x86_64"}, [](auto& o) { return o.arch == "2\n"; }, "arch x86_64"},
        {{"-a", "amd64"}, [](auto& o) { return o.arch == "1\n"; }, "arch amd64"},
        {{"--no-scripts"}, [](auto& o) { return o.noScripts && !o.getModule; }, "no-scripts"},
        {{"--silent"}, [](auto& o) { return o.silent; }, "silent"},
        {{"-["}, [](auto& o) { return o.getModule && o.binaryOnly; }, "binary-only short"},
        {{"-u", "admin", "-p", "s3cret"},
         [](auto& o) { return o.user == "admin" && o.pass == "s3cret"; }, "user and pass"},
        {{"--dev-test-paths=/srv/k"}, [](auto& o) { return o.workingDirOverride == "/srv/k"; }, "dev paths"},
        {{"--defaults"}, [](auto& o) { return o.writeDefaults; }, "defaults"},
        {{"--get-mod"}, [](auto& o) { return o.getModule; }, "unambiguous prefix"},
        {{"--get-https-port", "--get-http-port", "--force"},
         [](auto& o) { return o.getHttpsPort && o.getHttpPort && o.force; }, "port getters"},
        {{"-l", "pkg.tgz"},
         [](auto& o) {
             // -l also sets header-only, module fetching and no binary, besides recording the
             // tarball name.
             return o.headerOnly && o.getModule && o.noBinary && o.tarballName == "pkg.tgz";
         },
         "tarball-only"},
        {{"--custom-version", "3.12.1-100"},
         [](auto& o) { return o.customVersion == "3.12.1-100" && o.noBinary && !o.getModule; },
         "custom-version"},
        {{"--module-type", "lumo", "--module-type", "backupdriver"},
         [](auto& o) { return o.moduleType == kModuleTypeBackupdriver; }, "later module type wins"},
        {{"-c", "8080", "-z", "8443"},
         [](auto& o) { return o.httpPort == "8080" && o.httpsPort == "8443"; }, "ports"},
        {{"--kernel-dir", "/usr/src/linux"},
         [](auto& o) { return o.kernelDir == "/usr/src/linux" && o.noScripts; }, "kernel-dir"},
        {{"--test-connection"}, [](auto& o) { return o.getModule && o.testConnection; }, "test-connection"},
        {{"--no-binary"}, [](auto& o) { return o.getModule && o.noBinary; }, "no-binary"},
        {{"--beta"}, [](auto& o) { return o.getModule && o.beta; }, "beta"},
        {{"--header-only"}, [](auto& o) { return o.getModule && o.headerOnly; }, "header-only"},
        {{"--agent-port", "2000"}, [](auto& o) { return o.agentPort == "2000"; }, "agent-port"},
        {{"--agent-debug", "TRUE"},
         [](auto& o) { return o.agentDebugSet && o.agentDebugValue; }, "agent-debug TRUE"},
        {{"--agent-debug", "true", "--agent-debug", "false"},
         [](auto& o) { return o.agentDebugSet && !o.agentDebugValue; }, "agent-debug false"},
        {{"--get-key", "srv:8080", "--key-filename", "k1"},
         [](auto& o) { return o.getKeyUrl == "srv:8080" && o.keyFilename == "k1"; }, "get-key"},
        {{"--remove-key", "k1", "--list-keys", "--stdin-key"},
         [](auto& o) { return o.removeKeyName == "k1" && o.listKeys && o.stdinKey; }, "key ops"},
        {{"--host", "build.example"}, [](auto& o) { return o.buildHost == "build.example"; }, "host"},
        {{"--agent-bind-addr", "10.0.0.5", "--get-agent-bind-addr"},
         [](auto& o) { return o.agentBindAddr == "10.0.0.5" && o.getAgentBindAddr; }, "bind addr"},
        {{"--experimental"}, [](auto& o) { return o.experimental; }, "experimental"},
        {{"-m", "1g"}, [](auto& o) { return o.maxMem == "1g"; }, "max mem"},
        {{"--dest", "/opt/mods"}, [](auto& o) { return o.destDir == "/opt/mods"; }, "dest"},
        {{"--pass"}, [](auto& o) { return !o.pass; }, "pass without argument is dropped"},
    };
    for (const OptionCase& c : cases) {
        Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.result, 1) << c.what;
        EXPECT_TRUE(c.holds(options())) << c.what;
        EXPECT_EQ(parsed.err, "") << c.what;
    }
}

TEST(OptionParser, DefaultsBeforeAnyOption) {
    resetOptions();
    // These defaults hold after resetOptions alone, with no parse.
    EXPECT_EQ(options().moduleType, kModuleTypeLumo);
    EXPECT_EQ(options().buildHost, "keldra-build");
    EXPECT_FALSE(options().getModule);
}

TEST(OptionParser, ScannerErrors) {
    struct ErrorCase {
        std::vector<std::string> args;
        const char* err;
    };
    // Each case returns 0 with the reason on stderr. A missing required argument is named by the
    // option's short letter, but some options with a missing value report an unknown short option
    // instead. An argument given to --help is refused, and an unknown or ambiguous long name
    // (--get-h matches both port getters) gives the generic message.
    const std::vector<ErrorCase> cases = {
        {{"--dest"}, "Option -d requires an argument.\n"},
        {{"-u"}, "Option -u requires an argument.\n"},
        {{"--custom-version"}, "Option -$ requires an argument.\n"},
        {{"--tarball-only"}, "Option -l requires an argument.\n"},
        {{"--kernel-dir"}, "Option -k requires an argument.\n"},
        {{"--dev-test-paths"}, "Option -8 requires an argument.\n"},
        {{"--agent-port"}, "Unknown option `-j'.\n"},
        {{"--set-max-mem"}, "Unknown option `-m'.\n"},
        {{"--agent-debug"}, "Unknown option `-:'.\n"},
        {{"--help=now"}, "Unknown option `-h'.\n"},
        {{"-x"}, "Unknown option `-x'.\n"},
        {{"--no-such-option"}, "One or more options missing\n"},
        {{"--get-h"}, "One or more options missing\n"},
    };
    for (const ErrorCase& c : cases) {
        Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.result, 0) << c.args[0];
        EXPECT_EQ(parsed.err, c.err) << c.args[0];
    }
}

TEST(OptionParser, NonOptionArgumentsAreReportedAfterTheOptions) {
    // Non-option words do not stop the scan: --silent after extra is still applied, and the words
    // are reported in order once the options are done.
    Parsed parsed = parse({"extra", "--silent", "more"});
    EXPECT_EQ(parsed.result, 1);
    EXPECT_TRUE(options().silent);
    EXPECT_EQ(parsed.out, "Non-option argument extra\nNon-option argument more\n");
}

TEST(OptionParser, DoubleDashEndsTheOptions) {
    // After -- every word, even one that looks like an option, is a non-option argument.
    Parsed parsed = parse({"--", "--silent"});
    EXPECT_EQ(parsed.result, 1);
    EXPECT_FALSE(options().silent);
    EXPECT_EQ(parsed.out, "Non-option argument --silent\n");
}

TEST(OptionParser, InvalidAgentDebugValueKeepsParsing) {
    // True, yes, 1 and the empty string are refused: each prints one message and leaves
    // agentDebugSet false, and parsing goes on to --silent.
    for (const char* value : {"yes", "True", "1", ""}) {
        Parsed parsed = parse({"--agent-debug", value, "--silent"});
        EXPECT_EQ(parsed.result, 1) << value;
        EXPECT_EQ(parsed.out, "Invalid option for --agent-debug\n") << value;
        EXPECT_FALSE(options().agentDebugSet) << value;
        EXPECT_TRUE(options().silent) << value;
    }
}

TEST(OptionParser, DebugAnnouncesItselfAndTracesLaterOptions) {
    // --debug prints its banner at once and then a trace line for each later option; the
    // destination trace ends in an extra blank line.
    Parsed parsed = parse({"--debug", "--dest", "/x", "--arch", "i686"});
    EXPECT_EQ(parsed.out,
              "DEBUG!!\n"
              "debug: Setting new destination directory: /x\n\n"
              "debug: setting arch = i686\n");
}

TEST(OptionParser, LongFieldsAreCut) {
    std::string longName(30000, 'a');
    // A 30000-character value is kept as its first 20479 characters for both --dest and
    // --tarball-only, and parsing still succeeds.
    Parsed parsed = parse({"--dest", longName, "--tarball-only", longName});
    EXPECT_EQ(parsed.result, 1);
    EXPECT_EQ(options().destDir.size(), 20479u);
    EXPECT_EQ(options().tarballName.size(), 20479u);
}

TEST(OptionParserDeathTest, InvalidValuesEndTheProcess) {
    // These are death tests because these options end the process: a module type in the wrong
    // case, the custom version v3.12 and an empty one each exit with 1.
    EXPECT_EXIT(parseOnly({"--module-type", "Lumo"}), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parseOnly({"--custom-version", "v3.12"}), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parseOnly({"--custom-version", ""}), testing::ExitedWithCode(1), "");
}

TEST(OptionParserDeathTest, HelpAndVersionEndTheProcessWithSuccess) {
    EXPECT_EXIT(parseOnly({"--version"}), testing::ExitedWithCode(0), "");
    // -h ends the process with 0 before the unknown option after it is reached.
    EXPECT_EXIT(parseOnly({"-h", "--no-such-option"}), testing::ExitedWithCode(0), "");
}

TEST(ArchCode, OnlyX86_64IsTwo) {
    // Only the exact name x86_64 maps to "2\n"; every other name, the empty one included, gives
    // "1\n".
    EXPECT_EQ(archCode("x86_64"), "2\n");
    for (const char* name : {"i686", "i386", "amd64", "aarch64", ""}) {
        EXPECT_EQ(archCode(name), "1\n") << name;
    }
}

}  // namespace
}  // namespace keldra
