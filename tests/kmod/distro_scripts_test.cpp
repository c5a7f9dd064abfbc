// The embedded distribution scripts, the runner that executes them, and what
// the tool takes from their answers. The scripts read fixed paths (/etc,
// /usr/src, /tmp), so most cases run in a child process with a mount
// namespace of its own (isolated_run.h) and fake files laid over those paths.
#include "kmod/distro_scripts.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "core/setup_options.h"
#include "core/system_identity.h"
#include "isolated_run.h"
#include "util/exec.h"
#include "util/path_search.h"
#include "util/temp_files.h"

namespace keldra {
namespace {

using isolated::ChildRun;
using isolated::Files;
using isolated::makeDirs;
using isolated::mountTmpfs;
using isolated::prepareHost;
using isolated::runInChild;
using isolated::writeFile;

using isolated::EndedRun;
using isolated::entries;
using isolated::joined;
using isolated::kSeparator;
using isolated::parseEndedRun;
using isolated::runThenListTmp;
using isolated::split;
using isolated::treeText;

// The hint expected after a Debian detection, also when a SuSE-release file is present, since
// Debian's file is checked first.
const std::string kAptHint =
    "To install kernel headers execute:\napt-get install linux-headers-`uname -r`\n";
// The hint expected for SUSE, for a redhat-release naming none of the detected words, and for a
// host with no release file.
const std::string kYumHint = "To install kernel headers execute:\nyum install kernel-devel\n";

// The version part of the release, as the copy scripts derive it: without a
// trailing "-<lower-case letters>".
std::string releaseWithoutFlavour() {
    // For a release of 5.14.21-150500.55-default the pattern removes "-default", giving
    // 5.14.21-150500.55; a release such as 6.1.0-18, whose last part holds digits, is returned
    // unchanged.
    return std::regex_replace(systemIdentity().release, std::regex("-[a-z]*$"), "");
}

// Every test starts and ends with default options and no assembled tree, so a tree or option left
// by one test does not reach the next.
class DistroScripts : public ::testing::Test {
protected:
    void SetUp() override {
        resetOptions();
        removeAssembledTree();
    }
    void TearDown() override {
        resetOptions();
        removeAssembledTree();
    }
};

// Without shellcheck only the shebang of each script is checked, and the test reports itself
// skipped after those checks.
TEST_F(DistroScripts, ScriptsAreShellcheckClean) {
    const std::pair<const char*, std::string_view> scripts[] = {
        {"detect", distributionDetectScript()},
        {"suse", suseCopyScript()},
        {"ubuntu", ubuntuCopyScript()},
        {"empty", emptyCopyScript()},
    };
    std::optional<std::string> shellcheck = findProgram("shellcheck");
    for (const auto& [name, text] : scripts) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
        if (!shellcheck) {
            continue;
        }
        TemporaryFile file("/tmp/distro-script-test-XXXXXX");
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ExecResult check = runProgram({*shellcheck, "-s", "sh", file.path()});
        EXPECT_EQ(check.status, 0) << check.output;
    }
    if (!shellcheck) {
        GTEST_SKIP() << "shellcheck is not installed";
    }
}

// Each case lays fake release files over /etc in a child with its own mount namespace, runs the
// detection script and the install hint there, and reads back the script's status, its output and
// the hint, split on kSeparator.
TEST_F(DistroScripts, DetectionAndInstallHintFollowTheReleaseFiles) {
    REQUIRE_MOUNT_NAMESPACES();
    struct Case {
        const char* name;
        Files files;
        std::string detection;
        std::string hint;
    };
    // Words such as Red, Hat, CentOS or Fedora in redhat-release each print "<word> detected",
    // while Rocky gives no line; a redhat-release file is read before debian_version, which in
    // turn wins over SuSE-release.
    const Case cases[] = {
        {"debian", {{"/etc/debian_version", "12.5\n"}}, "debian\n", kAptHint},
        {"red hat",
         {{"/etc/redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n"}},
         "Red detected\nHat detected\n",
         ""},
        {"centos",
         {{"/etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"}},
         "CentOS detected\n",
         ""},
        {"red hat file wins over debian",
         {{"/etc/redhat-release", "Fedora release 38 (Thirty Eight)\n"},
          {"/etc/debian_version", "12.5\n"}},
         "Fedora detected\n",
         ""},
        {"redhat-release naming none of the words",
         {{"/etc/redhat-release", "Rocky Linux\n"}},
         "",
         kYumHint},
        {"arch", {{"/etc/arch-release", ""}}, "arch\n", ""},
        {"suse",
         {{"/etc/SuSE-release", "SUSE Linux Enterprise Server 11 (x86_64)\n"}},
         "suse\n",
         kYumHint},
        {"debian before suse",
         {{"/etc/SuSE-release", "SUSE\n"}, {"/etc/debian_version", "12.5\n"}},
         "debian\n",
         kAptHint},
        {"unknown system", {}, "", kYumHint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildRun run = runInChild(
            [&] {
                if (!prepareHost(c.files)) {
                    return isolated::kSetupFailed;
                }
                std::string detection;
                int result = runScript(distributionDetectScript(), detection, kDetectionCapacity);
                // The separators put whatever printInstallHint prints into the third part.
                std::printf("%d%c%s%c", result, kSeparator, detection.c_str(), kSeparator);
                printInstallHint();
                return 0;
            },
            true);
        ASSERT_EQ(run.status, 0) << run.error;
        std::vector<std::string> parts = split(run.out, kSeparator);
        ASSERT_EQ(parts.size(), 3u) << run.out;
        EXPECT_EQ(parts[0], "0");
        EXPECT_EQ(parts[1], c.detection);
        EXPECT_EQ(parts[2], c.hint);
    }
}

// The script writes to both streams, then its own path and octal mode, and exits with 3, to show
// what runScript collects and what it does with the status.
TEST_F(DistroScripts, RunScriptCollectsBothStreamsAndRemovesItsFiles) {
    REQUIRE_MOUNT_NAMESPACES();
    const std::string script =
        "#!/bin/sh\n"
        "echo out\n"
        "echo err >&2\n"
        "echo \"$0 $(stat -c %a \"$0\")\"\n"
        "exit 3\n";
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "no debug");
        ChildRun run = runInChild(
            [&] {
                if (!prepareHost({})) {
                    return isolated::kSetupFailed;
                }
                options().debug = debug;
                std::string output;
                int result = runScript(script, output, kScriptOutputCapacity);
                // The leading separator puts anything printed before it, the debug trace, into
                // parts[0].
                std::printf("%c%d%c%s%c", kSeparator, result, kSeparator, output.c_str(),
                            kSeparator);
                // Each file left in /tmp is printed as name=content| so that the debug case can
                // find the script and its output among them.
                for (const std::string& name : entries("/tmp")) {
                    std::printf("%s=%s|", name.c_str(),
                                [&] {
                                    std::ifstream in("/tmp/" + name);
                                    std::stringstream content;
                                    content << in.rdbuf();
                                    return content.str();
                                }()
                                    .c_str());
                }
                return 0;
            },
            true);
        ASSERT_EQ(run.status, 0) << run.error;
        std::vector<std::string> parts = split(run.out, kSeparator);
        ASSERT_EQ(parts.size(), 4u) << run.out;
        EXPECT_EQ(parts[1], "0");  // the script's own status does not count
        // Both streams arrive in one text, and the script file has mode 600 and a name of
        // keldra-tesk- plus six letters or digits under /tmp.
        EXPECT_TRUE(std::regex_match(parts[2],
                                     std::regex("out\nerr\n/tmp/keldra-tesk-[A-Za-z0-9]{6} 600\n")))
            << parts[2];
        if (!debug) {
            EXPECT_EQ(parts[0], "");  // no trace
            EXPECT_EQ(parts[3], "");  // both files gone
        } else {
            // The trace names the command and the raw wait status; the files
            // stay for inspection: the script, and its output.
            EXPECT_TRUE(std::regex_search(
                parts[0], std::regex("debug: Executing: /bin/sh /tmp/keldra-tesk-[A-Za-z0-9]{6} > "
                                     "/tmp/keldra-tesk-[A-Za-z0-9]{6} 2>&1\n")))
                << parts[0];
            // The raw wait status of an exit with 3 is 3 × 256 = 768.
            EXPECT_NE(parts[0].find("debug: script returned 768\n"), std::string::npos);
            EXPECT_NE(parts[3].find("=" + script + "|"), std::string::npos) << parts[3];
            // The output file holds exactly the text runScript handed back.
            EXPECT_NE(parts[3].find("=" + parts[2] + "|"), std::string::npos) << parts[3];
        }
    }
}

// Runs in this process with the host's real /tmp; each case has a script print a given count of x
// characters.
TEST_F(DistroScripts, RunScriptKeepsAtMostTheLimitAndTheCapacity) {
    struct Case {
        int produced;
        size_t capacity;
        size_t kept;
    };
    const Case cases[] = {
        {30000, kScriptOutputCapacity, 24999},
        {30000, kCopyAnswerCapacity, 8095},
        {100, 10, 9},
        {100, kScriptOutputCapacity, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.produced);
        SCOPED_TRACE(c.capacity);
        std::string script =
            "head -c " + std::to_string(c.produced) + " /dev/zero | tr '\\000' x\n";
        // Starts non-empty to show that the output replaces earlier text instead of being added to
        // it.
        std::string output = "previous text";
        ASSERT_EQ(runScript(script, output, c.capacity), 0);
        // The text kept is the output cut to the lower of a limit and the capacity less one: 100
        // bytes produced with a capacity of 10 keep 9.
        EXPECT_EQ(output, std::string(c.kept, 'x'));
    }
}

TEST_F(DistroScripts, ExportScriptWritesOnlyWhereItMay) {
    // Every case writes inside a fresh directory that holds a regular file and a symbolic link to
    // it.
    TemporaryDirectory dir("/tmp/export-script-test.XXXXXX");
    ASSERT_TRUE(dir.valid());
    std::string target = dir.path() + "/target";
    ASSERT_TRUE(writeFile(target, "untouched"));
    std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string fresh = dir.path() + "/fresh";
    struct Case {
        const char* path;
        const char* text;
        int result;
        std::string printed;
    };
    // A null path or null text is refused with its own message; an existing directory and an
    // existing link both fail to open, and the check after the loop shows the link's target was
    // not written through.
    const Case cases[] = {
        {nullptr, "x", 1, "Filename was null while trying to export script\n"},
        {fresh.c_str(), nullptr, 1, "scriptdata was null while trying to export script\n"},
        {dir.path().c_str(), "x", 1, "unable to open temporary file"},
        {link.c_str(), "x", 1, "unable to open temporary file"},
        {fresh.c_str(), "#!/bin/sh\necho hi\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        ::testing::internal::CaptureStdout();
        // The length is taken from the text, and is zero for the null text.
        int result = exportScript(c.path, c.text, c.text ? std::strlen(c.text) : 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(result, c.result);
    }
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
    std::ifstream written(fresh);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "#!/bin/sh\necho hi\n");
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    // The written script is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each case breaks the child's host after setup, runs a body through runThenListTmp, and expects
// exit status 1, the printed messages and nothing left in /tmp.
TEST_F(DistroScripts, FailuresToRunAScriptEndTheRunWithNothingLeft) {
    REQUIRE_MOUNT_NAMESPACES();
    struct Case {
        const char* name;
        std::function<bool()> breakHost;
        std::function<int()> body;
        int status;
        std::string out;
    };
    // Remounting /tmp read-only lets no new file be created there.
    auto readOnlyTmp = [] {
        return ::mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT | MS_RDONLY, "mode=1777") == 0;
    };
    // /bin is /usr/bin on merged-/usr systems; hiding both removes every shell.
    auto noShells = [] {
        // When hiding /usr/bin has already hidden /bin/sh, as on merged-/usr systems, /bin is not
        // mounted over.
        return mountTmpfs("/usr/bin") && (::access("/bin/sh", F_OK) != 0 || mountTmpfs("/bin"));
    };
    const Case cases[] = {
        {"script cannot be saved", readOnlyTmp,
         [] {
             std::string output;
             return runScript("echo hi\n", output, kScriptOutputCapacity);
         },
         1, "Filename was null while trying to export script\nFailed to save script to disk\n"},
        {"detection cannot be saved", readOnlyTmp, [] { return runDistributionScripts(); }, 1,
         "Filename was null while trying to export script\nFailed to save script to disk\n"
         "an internal script failed to run\n"},
        {"install hint cannot be saved", readOnlyTmp,
         [] {
             printInstallHint();
             return 0;
         },
         1,
         "Filename was null while trying to export script\nFailed to save script to disk\n"
         "an internal script failed to run\n"},
        {"no shell", noShells,
         [] {
             std::string output;
             // The added 100 sets a value returned by runScript apart from the exit status 1 that
             // the case expects.
             return runScript("echo hi\n", output, kScriptOutputCapacity) + 100;
         },
         1, "unable to find a valid shell\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildRun run = runInChild(
            [&] {
                // The release file gives the detection something to find before the host is
                // broken.
                if (!prepareHost({{"/etc/debian_version", "12\n"}}) || !c.breakHost()) {
                    return isolated::kSetupFailed;
                }
                return runThenListTmp(c.body);
            },
            true);
        ASSERT_EQ(run.status, 0) << run.error;
        EndedRun ended = parseEndedRun(run.out);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.out, c.out);
        EXPECT_EQ(ended.tmpLeft, "");
    }
}

// Calls handleOSSpecificScripts directly in this process: only the exact text "suse\n" runs the
// SUSE copy script, and every other given text leaves an empty answer.
TEST_F(DistroScripts, CopyScriptIsChosenByTheExactDetectionText) {
    struct Case {
        std::optional<std::string_view> detection;
        std::string answer;  // expected; "*" for the SUSE script's refusal
    };
    const Case cases[] = {
        {std::nullopt, "previous"},  // nothing is written without a detection text
        {"suse", ""},                // without its newline: no script runs
        {"ubuntu\n", ""},            // the empty copy script
        {"xen\n", ""},
        {"Fedora detected\n", ""},
        {"debian", ""},
        {"suse\n", "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detection ? std::string(*c.detection) : "(none)");
        // A nullopt detection must leave this text in place.
        std::string answer = "previous";
        handleOSSpecificScripts(c.detection, answer, kCopyAnswerCapacity);
        if (c.answer == "*") {
            // This host has no SUSE kernel-source package.
            EXPECT_TRUE(answer.ends_with("Cannot find the kernel-source package for your kernel\n"))
                << answer;
        } else {
            EXPECT_EQ(answer, c.answer);
        }
    }
}

// A Debian-family headers tree for the running kernel under /usr/src, and
// the matching linux-source parts the Ubuntu copy script adds to it.
bool fakeDebianHeaders() {
    // Builds the tree as a Debian-family host holds it: headers named by the full release, whose
    // scripts entry links to a shared kbuild directory, and source named by the version cut at its
    // first "-", 6.1.0 for 6.1.0-18-amd64.
    const std::string release = systemIdentity().release;
    const std::string version =
        releaseWithoutFlavour().substr(0, releaseWithoutFlavour().find('-'));
    const std::string headers = "/usr/src/linux-headers-" + release;
    const std::string source = "/usr/src/linux-source-" + version;
    return writeFile(headers + "/.config", "CONFIG_X=y\n") &&
           writeFile(headers + "/Makefile", "all:\n") &&
           writeFile(headers + "/include/linux/x.h", "#define X 1\n") &&
           writeFile(headers + "/arch/x86/Makefile", "# arch\n") &&
           writeFile("/usr/src/linux-kbuild/scripts/Makefile.build", "# build\n") &&
           ::symlink("../linux-kbuild/scripts", (headers + "/scripts").c_str()) == 0 &&
           writeFile(source + "/security/Kconfig", "# security\n") &&
           writeFile(source + "/include/linux/bounds.h", "#define B 1\n");
}

// Runs the whole distribution step on a Debian host, then prints the status, kernelDir, the
// assembled tree and its files, and, after removal, the files in /tmp and the assembled tree
// again.
TEST_F(DistroScripts, DebianCopyScriptTreeBecomesKernelDirUntilRemoved) {
    REQUIRE_MOUNT_NAMESPACES();
    ChildRun run = runInChild(
        [] {
            if (!prepareHost({{"/etc/debian_version", "12.5\n"}}) || !fakeDebianHeaders()) {
                return isolated::kSetupFailed;
            }
            int result = runDistributionScripts();
            const auto& dir = options().kernelDir;
            std::printf("%d%c%s%c%s%c%s%c", result, kSeparator, dir ? dir->c_str() : "(none)",
                        kSeparator, assembledTree().value_or("(none)").c_str(), kSeparator,
                        dir ? treeText(*dir).c_str() : "", kSeparator);
            removeAssembledTree();
            std::printf("%s%c%s", joined(entries("/tmp")).c_str(), kSeparator,
                        assembledTree().value_or("(none)").c_str());
            return 0;
        },
        true);
    ASSERT_EQ(run.status, 0) << run.error;
    std::vector<std::string> parts = split(run.out, kSeparator);
    ASSERT_EQ(parts.size(), 6u) << run.out;
    EXPECT_EQ(parts[0], "0");
    // The tree is made in /tmp as keldra-tesk. plus six letters or digits, and kernelDir names
    // that same tree.
    EXPECT_TRUE(std::regex_match(parts[1], std::regex("/tmp/keldra-tesk\\.[A-Za-z0-9]{6}")))
        << parts[1];
    EXPECT_EQ(parts[2], parts[1]);
    // Links followed (scripts is a directory now), the source tree's
    // security directory and bounds.h added, the marker written.
    EXPECT_EQ(parts[3],
              ".config\n.deleteme\nMakefile\narch/x86/Makefile\ninclude/linux/bounds.h\n"
              "include/linux/x.h\nscripts/Makefile.build\nsecurity/Kconfig\n");
    EXPECT_EQ(parts[4], "");  // the tree and the script files are gone
    EXPECT_EQ(parts[5], "(none)");
}

TEST_F(DistroScripts, DebianCopyScriptWithoutHeadersStillNamesATree) {
    REQUIRE_MOUNT_NAMESPACES();
    ChildRun run = runInChild(
        [] {
            if (!prepareHost({{"/etc/debian_version", "12.5\n"}})) {
                return isolated::kSetupFailed;
            }
            std::string answer;
            handleOSSpecificScripts("debian\n", answer, 8);
            std::printf("%s%c", answer.c_str(), kSeparator);
            // The step still sets kernelDir here, so the listing below reads a tree holding only
            // its marker rather than "/nonexistent".
            runDistributionScripts();
            std::printf("%s", treeText(options().kernelDir.value_or("/nonexistent")).c_str());
            return 0;
        },
        true);
    ASSERT_EQ(run.status, 0) << run.error;
    // The answer is cut to the capacity less one; a tree without headers
    // holds only the marker, and the package search judges it later.
    EXPECT_EQ(run.out, std::string("kernel ") + kSeparator + ".deleteme\n");
}

// SUSE's layout: the kernel-source package (asked of a fake rpm), the
// source directory and the object directory of this kernel's flavour.
struct SuseLayout {
    // With rpmKnowsSource false the fake rpm lists no kernel-source package; with directories
    // false neither the source tree nor the object tree is made; hugeSourceFile adds a large file
    // to the source.
    bool rpmKnowsSource = true;
    bool directories = true;
    bool hugeSourceFile = false;
};

bool fakeSuse(const SuseLayout& layout) {
    const std::string release = systemIdentity().release;
    const std::string version = releaseWithoutFlavour();
    // The flavour is what follows the last "-": default for 5.14.21-150500.55-default, whose
    // version is then 5.14.21-150500.55.
    const std::string flavour = release.substr(release.rfind('-') + 1);
    // uname -i names the hardware platform used in the object directory's path; only its first
    // line is kept.
    ExecResult arch = runProgram({"/bin/uname", "-i"});
    std::string machine = arch.output.substr(0, arch.output.find('\n'));
    std::string rpm =
        layout.rpmKnowsSource
            ? "#!/bin/sh\necho kernel-default-1\necho kernel-source-" + version + "-150.1\n"
            : "#!/bin/sh\necho kernel-default-1\n";
    // The fake rpm goes first on PATH so that the copy script asks it rather than any rpm of the
    // host.
    if (!writeFile("/mnt/bin/rpm", rpm, 0755) ||
        ::setenv("PATH", ("/mnt/bin:" + std::string(std::getenv("PATH"))).c_str(), 1) != 0) {
        return false;
    }
    if (!layout.directories) {
        return true;
    }
    const std::string source = "/usr/src/linux-" + version;
    // For the release above on x86_64 this is /usr/src/linux-5.14.21-150500.55-obj/x86_64/default.
    const std::string objects = "/usr/src/linux-" + version + "-obj/" + machine + "/" + flavour;
    // The ".hidden" file lets the tree case show that the source's dot files are not copied.
    bool made = writeFile(source + "/Makefile", "all:\n") &&
                writeFile(source + "/include/linux/y.h", "#define Y 1\n") &&
                writeFile(source + "/.hidden", "not copied\n") &&
                writeFile(objects + "/.config", "CONFIG_Y=y\n") &&
                writeFile(objects + "/Module.symvers", "\n") &&
                writeFile(objects + "/include/generated/autoconf.h", "\n");
    // 1 << 20 is 1048576 bytes, more than the 256k /tmp of the lack-of-space case can hold.
    return made &&
           (!layout.hugeSourceFile || writeFile(source + "/huge", std::string(1 << 20, 'h')));
}

// Each case sets /tmp's options, lays out SUSE's files and a fake rpm, runs the distribution step
// in a child, and expects a status, the start of the printed text and an empty /tmp.
TEST_F(DistroScripts, SuseCopyScriptTreeOrItsReason) {
    REQUIRE_MOUNT_NAMESPACES();
    struct Case {
        const char* name;
        SuseLayout layout;
        const char* tmpfsOptions;
        int status;
        std::string out;  // the start of what is printed
    };
    const Case cases[] = {
        // The object directory whole, the source's visible entries, the
        // marker; the tree is removed when the process ends.
        {"tree",
         {},
         "mode=1777",
         0,
         ".config\n.deleteme\nMakefile\nModule.symvers\n"
         "include/generated/autoconf.h\ninclude/linux/y.h\n"},
        {"no kernel-source package",
         {false, true, false},
         "mode=1777",
         1,
         "Internal script returned an error: \n"
         "Cannot find the kernel-source package for your kernel\n"},
        {"no source directories",
         {true, false, false},
         "mode=1777",
         1,
         "Internal script returned an error: \n"
         "Unable to find the source directories for your running kernel.\n"},
        // The copy fails and the script removes what it made; cp's complaint
        // is lost, as /tmp, where the script's output goes, is full too.
        {"copy fails for lack of space", {true, true, true}, "mode=1777,size=256k", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildRun run = runInChild(
            [&] {
                // MS_REMOUNT changes the options of the /tmp tmpfs the child already has, here its
                // size limit.
                if (!prepareHost({{"/etc/SuSE-release", "SUSE Linux Enterprise Server 11\n"}}) ||
                    ::mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT, c.tmpfsOptions) != 0 ||
                    !fakeSuse(c.layout)) {
                    return isolated::kSetupFailed;
                }
                return runThenListTmp([]() -> int {
                    runDistributionScripts();
                    std::printf("%s", treeText(options().kernelDir.value_or("/none")).c_str());
                    std::fflush(stdout);
                    std::exit(0);  // as the tool ends: the tree goes with the process
                });
            },
            true);
        ASSERT_EQ(run.status, 0) << run.error;
        EndedRun ended = parseEndedRun(run.out);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_TRUE(ended.out.starts_with(c.out)) << ended.out;
        // An empty expected start would match anything, so here it is checked as the whole text.
        if (c.out.empty()) {
            EXPECT_EQ(ended.out, "");
        }
        EXPECT_EQ(ended.tmpLeft, "");
    }
}

// With noScripts set the step returns 0, leaves kernelDir unset and writes nothing to /tmp, though
// Debian headers are present.
TEST_F(DistroScripts, NoScriptsRunsNothing) {
    REQUIRE_MOUNT_NAMESPACES();
    ChildRun run = runInChild(
        [] {
            if (!prepareHost({{"/etc/debian_version", "12.5\n"}}) || !fakeDebianHeaders()) {
                return isolated::kSetupFailed;
            }
            options().noScripts = true;
            int result = runDistributionScripts();
            std::printf("%d %s %s", result, options().kernelDir ? "set" : "unset",
                        joined(entries("/tmp")).c_str());
            return 0;
        },
        true);
    ASSERT_EQ(run.status, 0) << run.error;
    // The trailing space comes from the empty list of /tmp entries.
    EXPECT_EQ(run.out, "0 unset ");
}

}  // namespace
}  // namespace keldra
