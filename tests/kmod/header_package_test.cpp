// The kernel headers package: which tree is packed, what goes into the
// package, the messages on the way, and that nothing of it outlives the
// run. Fixed paths (/lib/modules, /usr/src, /tmp, /etc) are laid in a
// child process with a mount namespace of its own (isolated_run.h).
#include "kmod/header_package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "core/components.h"
#include "core/console.h"
#include "core/setup_options.h"
#include "core/system_identity.h"
#include "isolated_run.h"
#include "kmod/distro_scripts.h"
#include "util/exec.h"
#include "util/path_search.h"
#include "util/shell_quote.h"
#include "util/temp_files.h"

namespace keldra {
namespace {

using isolated::ChildRun;
using isolated::EndedRun;
using isolated::entries;
using isolated::joined;
using isolated::kSeparator;
using isolated::mountTmpfs;
using isolated::parseEndedRun;
using isolated::prepareHost;
using isolated::runInChild;
using isolated::runThenListTmp;
using isolated::split;
using isolated::writeFile;

// The install hint expected after the failure lines when an explicit kernelDir is not a whole tree
// on a host with /etc/debian_version; the candidate search in CandidatesAreTriedInTheirOrder ends
// without it.
const std::string kAptHint =
    "To install kernel headers execute:\napt-get install linux-headers-`uname -r`\n";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a
// comparison against it fails instead of throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A small kernel tree: build files at several depths, files that are not
// packed, a directory whose name matches "Makefile*", a linked directory
// outside the tree, and file names with shell syntax and a line break.
// There is no "security" directory.
bool makeFakeTree(const std::string& root, const std::string& outside) {
    // Pairs of relative path and content. Only names that match the find patterns, or that lie
    // under include, scripts or arch, are packed. So .kernelvariables, README and
    // kernel/sched/core.c stay out. drivers/Makefile.d/inner/x.c goes in because its directory
    // matches "Makefile*" and tar adds a directory with everything in it. The last drivers/net
    // names check that names go through find -print0 and xargs -0 without a shell reading them.
    const std::pair<const char*, const char*> files[] = {
        {".config", "CONFIG_MODULES=y\n"},
        {"Makefile", "all:\n"},
        {"Module.symvers", "0x00000000\tsym\tvmlinux\tEXPORT_SYMBOL\t\n"},
        {".kernelvariables", "not packed\n"},
        {"README", "not packed\n"},
        {"include/linux/a.h", "#define A 1\n"},
        {"include/generated/autoconf.h", "#define CONFIG_MODULES 1\n"},
        {"include/Kconfig", "# inside a packed directory\n"},
        {"arch/x86/Makefile", "# arch\n"},
        {"arch/x86/kernel/asm-offsets.s", "# offsets\n"},
        {"scripts/Makefile.build", "# build\n"},
        {"scripts/basic/fixdep.c", "int main(void) { return 0; }\n"},
        {"kernel/Kconfig.preempt", "# preempt\n"},
        {"kernel/sched/Makefile", "obj-y += core.o\n"},
        {"kernel/sched/core.c", "not packed\n"},
        {"kernel/sched/asm-offsets.s", "# offsets\n"},
        {"mm/Makefile", "obj-y += mm.o\n"},
        {"drivers/Makefile.d/inner/Kconfig", "# in a matching directory\n"},
        {"drivers/Makefile.d/inner/x.c", "packed with its directory\n"},
        {"drivers/net/Makefile.$(touch owned) `touch owned2`; x", "# odd name\n"},
        {"drivers/net/Kconfig\nline", "# line break in the name\n"},
        {"lib/Kconfig.debug", "# debug\n"},
    };
    // Nested paths such as include/linux/a.h are written without making their directories first,
    // so writeFile has to create them.
    for (const auto& [name, content] : files) {
        if (!writeFile(root + "/" + name, content)) {
            return false;
        }
    }
    // tools is a link to a directory outside the tree. find -follow and tar -h follow it, so
    // tools/objtool/Makefile is packed as a regular file, while objtool.c matches no pattern and
    // stays out.
    return writeFile(outside + "/tools/objtool/Makefile", "# objtool\n") &&
           writeFile(outside + "/tools/objtool/objtool.c", "not packed\n") &&
           ::symlink((outside + "/tools").c_str(), (root + "/tools").c_str()) == 0;
}

// The package that the packing command line of the tool's description
// makes (tar, then tar -u for each build file found, then tar -u of ./tmp,
// then gzip) for `tree`, in `scratch`. Neither path may need quoting.
std::string referencePackage(const std::string& tree, const std::string& scratch,
                             const std::string& procVersionName, const std::string& extraMember) {
    // The plain tar is built first and gzip then replaces it with tar.gz. The returned name only
    // exists if every step worked.
    std::string tar = scratch + "/kernel-headers.tar";
    // Every path is inserted with %s, some of them inside single quotes. This is why the header
    // comment says no path may need quoting.
    char command[8192];
    // The steps are joined with ';', so the missing ./security (and an empty extraMember) make tar
    // complain without stopping the chain. 2>/dev/null hides those complaints. The /proc/version
    // copy is made under scratch/tmp and appended as ./tmp, so its member name starts with ./tmp/.
    std::snprintf(
        command, sizeof command,
        "(cd %s && tar -chf '%s' %s ./include ./scripts ./security ./arch; find . -follow "
        "\\( -name 'Kconfig*' -o -name 'Makefile*' -o -name '.config' -o -name "
        "'Module.symvers' -o -name 'asm-offsets.s' \\) -print0 | xargs -0 tar -uhf '%s'; "
        "mkdir %s/tmp && cd %s && cat /proc/version > %s/tmp/%s && tar -uhf '%s' ./tmp; "
        "gzip '%s') 2>/dev/null",
        tree.c_str(), tar.c_str(), extraMember.c_str(), tar.c_str(), scratch.c_str(),
        scratch.c_str(), scratch.c_str(), procVersionName.c_str(), tar.c_str(), tar.c_str());
    // The exit status is ignored. A failed step shows up later, when members() reports that the
    // result is not a valid gzip file.
    runProgram({"/bin/sh", "-c", command});
    return tar + ".gz";
}

// The member names of a gzip tarball in archive order, or a note on why it
// is not one.
std::vector<std::string> members(const std::string& package) {
    // gzip -t runs first so that a missing or damaged file gives its own note, separate from a
    // file that decompresses but is not a tar archive.
    ExecResult test = runProgram({"/usr/bin/gzip", "-t", package}, ExecOptions{true, true});
    if (test.status != 0) {
        return {"(not a valid gzip file)"};
    }
    // tar -t lists members in archive order, and the tests compare that order exactly, not just
    // the set of names.
    ExecResult list = runProgram({"/usr/bin/tar", "-tzf", package}, ExecOptions{true, true});
    if (list.status != 0) {
        return {"(not a valid tarball)"};
    }
    // A final newline leaves an empty last piece, which is dropped so that it does not count as a
    // member.
    std::vector<std::string> names = split(list.output, '\n');
    if (!names.empty() && names.back().empty()) {
        names.pop_back();
    }
    return names;
}

// `names` without repeats, each where it first appears. The described
// sequence of "tar -u" runs appends a file twice when one batch names both
// it and a directory that holds it (a directory whose name matches
// "Makefile*"); the one-pass package holds it once.
std::vector<std::string> firstOccurrences(const std::vector<std::string>& names) {
    // A linear search for each name keeps the first position and the order of the rest. For
    // example {"a", "d/", "d/x", "d/x"} gives {"a", "d/", "d/x"}.
    std::vector<std::string> unique;
    for (const std::string& name : names) {
        if (std::find(unique.begin(), unique.end(), name) == unique.end()) {
            unique.push_back(name);
        }
    }
    return unique;
}

// The package as other processes can open it.
std::string packagePath() {
    // /proc/self/ means whichever process opens the path. tar or gzip started by runProgram would
    // look in its own fd table, so the prefix is replaced with this process's pid. For example
    // /proc/self/fd/5 under pid 1234 becomes /proc/1234/fd/5.
    std::string path = headerPackageState().headerPackagePath;
    const std::string self = "/proc/self/";
    if (path.starts_with(self)) {
        path.replace(0, self.size(), "/proc/" + std::to_string(::getpid()) + "/");
    }
    return path;
}

// The names in /tmp that a packing would use, one per line.
std::string packingNamesInTmp() {
    // Taken before and after a packing and compared, to show that the packing left no entry with
    // this prefix behind in /tmp.
    std::string names;
    for (const std::string& name : entries("/tmp")) {
        if (name.starts_with("keldra-tesk")) {
            names += name + "\n";
        }
    }
    return names;
}

// Options, the header-package state and PATH are shared by the whole process. Each test starts
// from a reset and puts PATH back at the end, so one test's cases cannot reach into the next test.
class HeaderPackage : public ::testing::Test {
protected:
    void SetUp() override {
        resetOptions();
        resetHeaderPackageState();
        const char* path = std::getenv("PATH");
        // An unset PATH is saved as empty, and TearDown then sets PATH to an empty string rather
        // than leaving it unset.
        savedPath_ = path ? path : "";
    }
    void TearDown() override {
        ::setenv("PATH", savedPath_.c_str(), 1);
        resetOptions();
        resetHeaderPackageState();
    }

    // A PATH directory that holds `commands` (linked to the host's) and the
    // given scripts.
    std::string binDir(const std::vector<std::string>& commands,
                       const isolated::Files& scripts = {}) {
        // A counter gives each call a fresh directory (bin0, bin1, ...), so a PATH made for one
        // case never holds commands from an earlier case.
        std::string dir = scratch_.path() + "/bin" + std::to_string(binDirs_++);
        EXPECT_TRUE(isolated::makeDirs(dir));
        for (const std::string& command : commands) {
            // Looked up in the saved PATH, not the current one, because an earlier case may
            // already have narrowed PATH to a directory that lacks the command.
            std::optional<std::string> real = findProgram(command, savedPath_);
            // A command that cannot be linked marks the test failed, but the directory is still
            // returned so that the case runs and reports its own checks.
            if (!real || ::symlink(real->c_str(), (dir + "/" + command).c_str()) != 0) {
                ADD_FAILURE() << "cannot link " << command;
            }
        }
        for (const auto& [name, text] : scripts) {
            // Mode 0755 lets the scripts run as commands found through PATH.
            EXPECT_TRUE(writeFile(dir + "/" + name, text, 0755));
        }
        return dir;
    }

    // Packs `tree` as kernelDir; returns the result and what was printed.
    std::pair<int, std::string> pack(const std::string& tree) {
        // kernelDir skips the candidate search, so the tree given here is the one checked and
        // packed.
        options().kernelDir = tree;
        options().noScripts = true;
        ::testing::internal::CaptureStdout();
        // Progress messages go to stdout, which is captured around the call so the tests can
        // compare the text.
        int result = createHeaderPackage();
        return {result, ::testing::internal::GetCapturedStdout()};
    }

    // The directory holding the fake trees, bin directories and reference packages. Tests check
    // valid() before using it.
    TemporaryDirectory scratch_{"/tmp/header-package-test.XXXXXX"};
    std::string savedPath_;
    // Counts binDir calls so that each call gets its own directory name.
    int binDirs_ = 0;
};

// Packs the fake tree with the tool and with the reference command line, and checks that both hold
// the same members in the same order.
TEST_F(HeaderPackage, OnePassPackageHasTheMembersOfTheDescribedCommandLine) {
    ASSERT_TRUE(scratch_.valid());
    const std::string tree = scratch_.path() + "/tree";
    ASSERT_TRUE(makeFakeTree(tree, scratch_.path() + "/outside"));
    // If the host has a boot kernel header it is packed too, so the reference lists it first in
    // the same way.
    const std::string extra = fileExists(kBootKernelHeader) ? kBootKernelHeader : "";
    ASSERT_TRUE(isolated::makeDirs(scratch_.path() + "/reference"));
    std::vector<std::string> expected = firstOccurrences(members(referencePackage(
        tree, scratch_.path() + "/reference", kProcVersionCopyNameForKernelDir, extra)));
    // A broken reference gives a list of one note, so this guard keeps the test from comparing two
    // failures and passing.
    ASSERT_GT(expected.size(), 20u);
    // The one pass stores the /proc/version copy without a "./tmp/"
    // directory member; unpacking makes the directory all the same.
    expected.erase(std::remove(expected.begin(), expected.end(), "./tmp/"), expected.end());

    // A case with no commands uses the host PATH, which must have igzip. The second case limits
    // PATH to five commands without igzip, so the gzip fallback is used.
    struct Case {
        const char* name;
        std::vector<std::string> commands;  // none: the host's PATH
        const char* compressor;
    };
    const Case cases[] = {
        {"ISA-L", {}, "igzip -3 -c"},
        {"gzip where igzip is missing", {"cp", "tar", "find", "gzip", "mkdir"}, "gzip -6 -c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing igzip counts as a failure, not a skip, so the fast path is not silently left
        // untested.
        if (c.commands.empty() && !findProgram("igzip")) {
            ADD_FAILURE() << "igzip (Debian package isal) is not installed";
            continue;
        }
        if (!c.commands.empty()) {
            ::setenv("PATH", binDir(c.commands).c_str(), 1);
        }
        // Each case starts from fresh state, so the package from the previous case is not reused.
        resetHeaderPackageState();
        // With debug on, the compressor's command line is printed, which the last expected message
        // below relies on.
        options().debug = true;
        const std::string namesBefore = packingNamesInTmp();
        auto [result, out] = pack(tree);
        ASSERT_EQ(result, 0) << out;
        const HeaderPackageState& state = headerPackageState();
        // The package is an unnamed file: nothing of the packing has a name
        // in /tmp.
        EXPECT_TRUE(std::regex_match(state.headerPackagePath, std::regex("/proc/self/fd/[0-9]+")));
        EXPECT_EQ(state.procVersionName, "/keldra-proc-version-dont-use");
        // Not a single name with the prefix is added to /tmp during the packing.
        EXPECT_EQ(packingNamesInTmp(), namesBefore);
        EXPECT_EQ(members(packagePath()), expected);

        // Links were followed: no member is a link.
        ExecResult verbose = runProgram({"/usr/bin/tar", "-tvzf", packagePath()});
        // In a verbose tar listing the first character is the entry type: '-' for a regular file,
        // 'd' for a directory. A followed link must show up as one of these.
        for (const std::string& line : split(verbose.output, '\n')) {
            EXPECT_TRUE(line.empty() || line[0] == '-' || line[0] == 'd') << line;
        }
        // Extracts the copy to stdout with -O and compares it with the live /proc/version.
        ExecResult copy = runProgram(
            {"/usr/bin/tar", "-xzOf", packagePath(), "./tmp/keldra-proc-version-dont-use"});
        EXPECT_EQ(copy.output, readFile("/proc/version"));

        // Each search starts where the previous message was found, so the order of the messages is
        // checked as well. On a miss, `at` stays where it was, so the later messages are still
        // looked for.
        size_t at = 0;
        for (std::string line :
             {std::string("Creating kernel headers package\n"),
              "Checking '" + tree + "' for kernel headers\n", "Found headers in '" + tree + "'\n",
              std::string("Compressing...\n"), std::string(c.compressor)}) {
            size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in\n" << out;
            at = found == std::string::npos ? at : found;
        }
        // Debug is switched off again so that the next case begins like the first.
        options().debug = false;
    }
}

// Runs in a child with its own mounts, so that /boot/kernel.h exists whatever the host holds.
TEST_F(HeaderPackage, BootKernelHeaderIsPackedFirst) {
    REQUIRE_MOUNT_NAMESPACES();
    ChildRun run = runInChild(
        [] {
            if (!prepareHost({}) || !mountTmpfs("/boot") ||
                !writeFile("/boot/kernel.h", "#define BOOT 1\n") ||
                !makeFakeTree("/mnt/tree", "/mnt/outside") || !isolated::makeDirs("/mnt/ref")) {
                return isolated::kSetupFailed;
            }
            // tar strips the leading '/', so the boot header is expected as boot/kernel.h, the
            // first member.
            std::vector<std::string> expected = firstOccurrences(members(referencePackage(
                "/mnt/tree", "/mnt/ref", kProcVersionCopyNameForKernelDir, kBootKernelHeader)));
            expected.erase(std::remove(expected.begin(), expected.end(), "./tmp/"), expected.end());
            options().kernelDir = "/mnt/tree";
            if (createHeaderPackage() != 0) {
                return 1;
            }
            // Output layout: the separator, the expected list, the separator, the actual list.
            // Splitting it gives three parts, the first being the packing's own messages.
            std::printf("%c%s%c%s", kSeparator, joined(expected).c_str(), kSeparator,
                        joined(members(packagePath())).c_str());
            return 0;
        },
        true);
    ASSERT_EQ(run.status, 0) << run.error << run.out;
    std::vector<std::string> parts = split(run.out, kSeparator);
    ASSERT_EQ(parts.size(), 3u) << run.out;
    // The boot header comes first, and ./include/ directly after it, as the first directory
    // packed.
    EXPECT_TRUE(parts[1].starts_with("boot/kernel.h\n./include/\n")) << parts[1];
    EXPECT_EQ(parts[2], parts[1]);
}

// A tree path full of quotes, command substitutions, a newline and glob characters must be packed
// like a plain tree, and none of it may run.
TEST_F(HeaderPackage, HostileSourceDirectoryIsPackedNotRun) {
    ASSERT_TRUE(scratch_.valid());
    const std::string plain = scratch_.path() + "/plain";
    const std::string hostile =
        scratch_.path() + "/k dir 'q\" ;$(touch owned3) `touch owned4` && touch owned5\n|*?";
    ASSERT_TRUE(makeFakeTree(plain, scratch_.path() + "/outside1"));
    ASSERT_TRUE(makeFakeTree(hostile, scratch_.path() + "/outside2"));

    // The plain tree is packed first. Member names are relative to the tree, so the same contents
    // under the hostile path must give the same list.
    auto [plainResult, plainOut] = pack(plain);
    ASSERT_EQ(plainResult, 0) << plainOut;
    std::vector<std::string> plainMembers = members(packagePath());
    // Reset so that the second packing makes a package of its own.
    resetHeaderPackageState();

    // The packing must leave the process's working directory where it was.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    auto [result, out] = pack(hostile);
    ASSERT_EQ(result, 0) << out;
    EXPECT_NE(out.find("Found headers in '" + hostile + "'\n"), std::string::npos) << out;
    EXPECT_EQ(members(packagePath()), plainMembers);
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, cwd);
    // Looks for markers from both the file names inside the tree and the directory name, in every
    // place a shell started by the packing could have created them.
    for (const std::string& dir :
         {std::string(cwd), scratch_.path(), plain, hostile, std::string("/tmp")}) {
        for (const char* marker : {"owned", "owned2", "owned3", "owned4", "owned5"}) {
            EXPECT_NE(::access((dir + "/" + marker).c_str(), F_OK), 0) << dir << "/" << marker;
        }
    }
}

// Commands are looked up in the order cp, tar, find, gzip, mkdir, and the first one missing ends
// the packing.
TEST_F(HeaderPackage, MissingCommandStopsAtTheFirst) {
    ASSERT_TRUE(scratch_.valid());
    const std::string tree = scratch_.path() + "/tree";
    ASSERT_TRUE(makeFakeTree(tree, scratch_.path() + "/outside"));
    struct Case {
        std::vector<std::string> present;
        const char* missing;
    };
    // Each case holds only the commands before the missing one, plus some after it. For "find",
    // mkdir and gzip are present, but the lookup stops at find before reaching them.
    const Case cases[] = {
        {{}, "cp"},
        {{"cp"}, "tar"},
        {{"cp", "tar", "mkdir", "gzip"}, "find"},
        {{"cp", "tar", "find", "mkdir"}, "gzip"},
        {{"cp", "tar", "find", "gzip"}, "mkdir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        // PATH holds nothing but this directory, so each command found is printed as dir/command.
        std::string dir = binDir(c.present);
        ::setenv("PATH", dir.c_str(), 1);
        resetHeaderPackageState();
        auto [result, out] = pack(tree);
        EXPECT_EQ(result, 1);
        // Each command found before it is printed as `which` prints it.
        std::string expected = "Found headers in '" + tree + "'\n";
        // For the "gzip" case this builds the lines dir/cp, dir/tar and dir/find, then the message
        // for gzip.
        for (const char* command : {"cp", "tar", "find", "gzip", "mkdir"}) {
            if (std::string(command) == c.missing) {
                break;
            }
            expected += dir + "/" + command + "\n";
        }
        expected += std::string("Unable to find the command ") + c.missing + " in your PATH\n";
        EXPECT_TRUE(out.ends_with(expected)) << out;
    }
}

// A packing program that exits with an error is reported by name and status, followed by hints to
// check.
TEST_F(HeaderPackage, FailingPackingProgramIsReported) {
    ASSERT_TRUE(scratch_.valid());
    const std::string tree = scratch_.path() + "/tree";
    ASSERT_TRUE(makeFakeTree(tree, scratch_.path() + "/outside"));
    struct Case {
        isolated::Files fakes;
        const char* reason;
    };
    // The fake igzip reads all of its input before it exits 1, so its own status is the only
    // failure. In the second case tar fails and igzip just passes its input through with cat.
    const Case cases[] = {
        {{{"igzip", "#!/bin/sh\ncat > /dev/null\nexit 1\n"}}, "igzip ended with status 1"},
        {{{"tar", "#!/bin/sh\nexit 2\n"}, {"igzip", "#!/bin/sh\ncat\n"}},
         "tar ended with status 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // cat is linked because the fake scripts call it. The real tar is linked only when igzip
        // is the only fake.
        std::vector<std::string> real = {"cp", "find", "gzip", "mkdir", "cat"};
        if (c.fakes.size() == 1) {
            real.push_back("tar");
        }
        ::setenv("PATH", binDir(real, c.fakes).c_str(), 1);
        resetHeaderPackageState();
        auto [result, out] = pack(tree);
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(out.ends_with("Compressing...\nGathering required information failed (" +
                                  std::string(c.reason) + ").\nTo check:\n\tDisk space in /tmp\n" +
                                  "\tFiles in '" + tree + "'\n"))
            << out;
        // The package path stays set after the failure.
        EXPECT_FALSE(headerPackageState().headerPackagePath.empty());
    }
}

// A kernelDir of kHeaderPathLimit characters is refused right after the first message, before any
// check, and no package path is set.
TEST_F(HeaderPackage, OverlongKernelDirIsRefusedSilently) {
    auto [result, out] = pack(std::string(kHeaderPathLimit, 'd'));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, "Creating kernel headers package\n");
    EXPECT_EQ(headerPackageState().headerPackagePath, "");
}

// A fake tree at `dir` holding only the given files of ".config", "Makefile".
bool candidate(const std::string& dir, bool config, bool makefile) {
    // A false flag leaves that file out, so the directory can hold either file, both, or neither.
    return isolated::makeDirs(dir) && (!config || writeFile(dir + "/.config", "CONFIG_X=y\n")) &&
           (!makefile || writeFile(dir + "/Makefile", "all:\n"));
}

// The candidates are tried in order: the source directory, then
// /usr/src/kernels/<release>-<machine>, then the build directory. A candidate is whole only if it
// has both .config and Makefile.
TEST_F(HeaderPackage, CandidatesAreTriedInTheirOrder) {
    REQUIRE_MOUNT_NAMESPACES();
    const SystemIdentity& id = systemIdentity();
    const std::string source = "/lib/modules/" + id.release + "/source/";
    const std::string kernels = "/usr/src/kernels/" + id.release + "-" + id.machine + "/";
    const std::string build = "/lib/modules/" + id.release + "/build/";
    // A missing directory prints only this line. A directory that exists also gets a message
    // naming the first required file it lacks.
    auto checking = [](const std::string& dir) {
        return "Checking '" + dir + "' for kernel headers\n";
    };
    // .config is checked before Makefile, so a directory with neither reports only .config, as in
    // the "no whole tree" case.
    auto lacking = [](const char* file) {
        return std::string("Unable to find a '") + file +
               "'. This file is required to build a kernel module\n";
    };
    struct Case {
        const char* name;
        std::function<bool()> layout;
        int result;
        std::string out;  // up to the line that names the tree found
    };
    const Case cases[] = {
        {"only the build directory is whole",
         [&] { return candidate(source, true, false) && candidate(build, true, true); }, 0,
         checking(source) + lacking("Makefile") + checking(kernels) + checking(build) +
             "Found headers in '" + build + "'\n"},
        {"the kernels directory comes before build",
         [&] {
             // The kernels directory is whole here, so the search stops there and the build
             // directory is never checked.
             return candidate(source, false, true) && candidate(kernels, true, true) &&
                    candidate(build, true, true);
         },
         0,
         checking(source) + lacking(".config") + checking(kernels) + "Found headers in '" +
             kernels + "'\n"},
        {"no whole tree",
         [&] { return candidate(kernels, false, false) && candidate(build, true, false); }, 1,
         checking(source) + checking(kernels) + lacking(".config") + checking(build) +
             lacking("Makefile") +
             "Unable to find a valid source directory.\n"
             "Please install the kernel headers for your operating system.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildRun run = runInChild(
            [&] {
                // /etc/debian_version exists, yet a failed search must still end without the
                // install hint, as the exact comparison below checks.
                if (!prepareHost({{"/etc/debian_version", "12\n"}}) ||
                    !mountTmpfs("/lib/modules") || !c.layout()) {
                    return isolated::kSetupFailed;
                }
                char before[4096];
                char after[4096];
                if (::getcwd(before, sizeof before) == nullptr) {
                    return isolated::kSetupFailed;
                }
                int result = createHeaderPackage();
                if (::getcwd(after, sizeof after) == nullptr) {
                    return isolated::kSetupFailed;
                }
                // Output layout: the separator, the result, the separator, the last member (or a
                // note), the separator, and whether the working directory moved. After the reset,
                // /tmp is listed as a fifth part.
                std::printf("%c%d%c%s%c%s", kSeparator, result, kSeparator,
                            members(packagePath()).back().c_str(), kSeparator,
                            std::string(before) == after ? "same" : "moved");
                // The /tmp listing taken after the reset must be empty.
                resetHeaderPackageState();
                std::printf("%c%s", kSeparator, joined(entries("/tmp")).c_str());
                return 0;
            },
            true);
        ASSERT_EQ(run.status, 0) << run.error;
        std::vector<std::string> parts = split(run.out, kSeparator);
        ASSERT_EQ(parts.size(), 5u) << run.out;
        const std::string& out = parts[0];
        EXPECT_TRUE(out.starts_with("Creating kernel headers package\n" + c.out)) << out;
        EXPECT_EQ(parts[1], std::to_string(c.result));
        if (c.result == 0) {
            // The search names the /proc/version copy without "-dont-use".
            EXPECT_EQ(parts[2], "./tmp/keldra-proc-version");
        } else {
            // No install hint, and no temporary directory was made.
            EXPECT_EQ(out, "Creating kernel headers package\n" + c.out);
        }
        EXPECT_EQ(parts[3], "same");
        EXPECT_EQ(parts[4], "");
    }
}

// A kernelDir given explicitly that is not a whole tree ends with the install hint on a host with
// /etc/debian_version.
TEST_F(HeaderPackage, KernelDirThatIsNoTreeGivesTheInstallHint) {
    REQUIRE_MOUNT_NAMESPACES();
    struct Case {
        const char* dir;
        bool config;
        std::string out;
    };
    const std::string ending =
        "Unable to find a valid source directory.\n"
        "Please install the kernel headers for your operating system.\n" +
        kAptHint;
    // /mnt/none does not exist, so only the Checking line comes before the ending. /mnt/half has
    // only .config, so the missing Makefile is reported.
    const Case cases[] = {
        {"/mnt/none", false, "Checking '/mnt/none' for kernel headers\n" + ending},
        {"/mnt/half", true,
         "Checking '/mnt/half' for kernel headers\nUnable to find a 'Makefile'. This file is "
         "required to build a kernel module\n" +
             ending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        ChildRun run = runInChild(
            [&] {
                if (!prepareHost({{"/etc/debian_version", "12\n"}}) ||
                    (c.config && !writeFile(std::string(c.dir) + "/.config", "x\n"))) {
                    return isolated::kSetupFailed;
                }
                options().kernelDir = c.dir;
                options().noScripts = true;
                return createHeaderPackage();
            },
            true);
        EXPECT_EQ(run.status, 1) << run.error;
        EXPECT_EQ(run.out, "Creating kernel headers package\n" + c.out);
    }
}

// A tmpfs /tmp of 256 KiB, too small for a 2 MiB tree of random bytes that does not compress, so
// the packing fails for lack of space.
TEST_F(HeaderPackage, FullDiskFailsThePackingAndLeavesNothing) {
    REQUIRE_MOUNT_NAMESPACES();
    ChildRun run = runInChild(
        [] {
            // A 256 KiB /tmp, and a tree of 2 MiB that does not compress.
            if (!prepareHost({}) ||
                ::mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT, "mode=1777,size=256k") != 0 ||
                !mountTmpfs("/mnt/src") || !makeFakeTree("/mnt/src", "/mnt/outside")) {
                return isolated::kSetupFailed;
            }
            // 2097152 bytes are 2 MiB of random data, which gzip cannot shrink below the size
            // limit of /tmp.
            ExecResult noise = runProgram({"/usr/bin/head", "-c", "2097152", "/dev/urandom"});
            if (!writeFile("/mnt/src/include/noise.bin", noise.output)) {
                return isolated::kSetupFailed;
            }
            // runThenListTmp runs the function, then reports its exit status, its output and what
            // remains in /tmp, which parseEndedRun reads back.
            return runThenListTmp([]() -> int {
                options().kernelDir = "/mnt/src";
                options().noScripts = true;
                int result = createHeaderPackage();
                std::printf("%s", headerPackageState().headerPackagePath.c_str());
                std::fflush(stdout);
                std::exit(result);  // as the driver ends after a failed package
            });
        },
        true);
    ASSERT_EQ(run.status, 0) << run.error;
    EndedRun ended = parseEndedRun(run.out);
    EXPECT_EQ(ended.status, 1);
    EXPECT_TRUE(std::regex_search(
        ended.out,
        std::regex("Compressing...\nGathering required information failed \\(No space left on "
                   "device\\)\\.\nTo check:\n\tDisk space in /tmp\n\tFiles in '/mnt/src'\n"
                   "/proc/self/fd/[0-9]+$")))
        << ended.out;
    // Nothing is left in /tmp once the process has ended.
    EXPECT_EQ(ended.tmpLeft, "");
}

// A Debian headers tree for the running kernel, for the Ubuntu copy script.
bool fakeDebianHeaders(bool withMakefile) {
    // The headers directory for the running release, from which the distribution scripts assemble
    // a tree.
    std::string headers = "/usr/src/linux-headers-" + systemIdentity().release;
    // With withMakefile false the Makefile is removed, so the assembled tree is not whole and
    // packing it fails.
    return makeFakeTree(headers, "/usr/src/outside") &&
           (withMakefile || ::unlink((headers + "/Makefile").c_str()) == 0);
}

// However the process ends, nothing may remain in /tmp: not the package and not the tree the
// scripts assembled.
TEST_F(HeaderPackage, EveryEndOfARunRemovesThePackageAndTheAssembledTree) {
    REQUIRE_MOUNT_NAMESPACES();
    // Differs from kSeparator, so these parts can be split inside the output that parseEndedRun
    // returns.
    constexpr char kInner = '\x1f';  // separates the grandchild's own parts
    struct Case {
        const char* name;
        bool headersWhole;
        std::function<void()> end;  // after scripts and package
        int status;
    };
    // The four endings: the clean-up call with debug logging, fatalError, a bare exit, and an exit
    // after a failed packing.
    const Case cases[] = {
        {"the driver's clean-up", true,
         [] {
             options().debug = true;
             removeHeaderPackageFiles();
             std::exit(0);
         },
         0},
        {"a fatal error", true, [] { fatalError("boom"); }, 1},
        {"an exit without clean-up", true, [] { std::exit(0); }, 0},
        {"a failed package", false, [] { std::exit(1); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildRun run = runInChild(
            [&] {
                if (!prepareHost({{"/etc/debian_version", "12\n"}}) ||
                    !fakeDebianHeaders(c.headersWhole)) {
                    return isolated::kSetupFailed;
                }
                return runThenListTmp([&] {
                    // The scripts assemble a tree and set kernelDir to it. That path is read so
                    // the test can check whether the tree still exists after packing.
                    runDistributionScripts();
                    std::string tree = options().kernelDir.value_or("");
                    int result = createHeaderPackage();
                    const HeaderPackageState& state = headerPackageState();
                    // Made and packed: the assembled tree is gone already.
                    std::printf("%c%d %s %s%c%s%c", kInner, result,
                                ::access(tree.c_str(), F_OK) == 0 ? "tree" : "no-tree",
                                members(packagePath()).back().c_str(), kInner,
                                state.headerPackagePath.c_str(), kInner);
                    // Each ending leaves the process without returning here, so the `return 0` is
                    // never reached.
                    c.end();
                    return 0;
                });
            },
            true);
        ASSERT_EQ(run.status, 0) << run.error;
        EndedRun ended = parseEndedRun(run.out);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.tmpLeft, "");
        // Four parts: whatever came before the first kInner, then "result tree-state last-member",
        // the package path, and what the ending printed.
        std::vector<std::string> parts = split(ended.out, kInner);
        ASSERT_EQ(parts.size(), 4u) << ended.out;
        if (!c.headersWhole) {
            // A failed packing leaves the assembled tree in place until the process ends, and no
            // valid package is made.
            EXPECT_EQ(parts[1], "1 tree (not a valid gzip file)");
            continue;
        }
        // A successful packing has already removed the assembled tree.
        EXPECT_EQ(parts[1], "0 no-tree ./tmp/keldra-proc-version-dont-use");
        if (std::string(c.name) == "the driver's clean-up") {
            // With debug on, the clean-up names the package it removes, using the same path that
            // was printed before.
            EXPECT_EQ(parts[3], "debug: Removing tarball " + parts[2] + "\n");
        }
    }
}

}  // namespace
}  // namespace keldra
