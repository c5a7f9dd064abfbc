// A header package made for an offline build (--tarball-only): packed from
// the kernel tree the tool finds, left where the administrator asked, and
// nothing else left behind, whatever the outcome.
#include <gtest/gtest.h>

#include <algorithm>

#include "module_host.h"
#include "sandbox.h"

namespace {

using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

// The host's kernel release has Debian's tree as its build directory.
std::string layBuildTree(Sandbox& sb) {
    e2e::KernelLayout kernel = e2e::layKernel(sb, e2e::ModulesDep::Absolute);
    return e2e::linkDebianBuildTree(sb, kernel.release);
}

std::vector<std::string> leftovers(Sandbox& sb) {
    std::vector<std::string> names;
    for (const std::string& name : sb.list("/tmp")) {
        if (name.starts_with("keldra-tesk")) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> members(Sandbox& sb, const std::string& package) {
    Result list = sb.runProgram({"/bin/tar", "-tzf", package});
    EXPECT_EQ(list.status, 0) << list.err;
    std::vector<std::string> names;
    size_t start = 0;
    while (start < list.out.size()) {
        size_t end = list.out.find('\n', start);
        names.push_back(list.out.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ModulePackage, TarballOnlyLeavesThePackageWhereAsked) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        std::string tree = layBuildTree(sb);
        sb.mkdirs("/tmp/offline");
        // Another file system than /tmp's (below an overlaid directory, so
        // the host's stays untouched): the package is copied there.
        sb.mountTmpfs("/usr/sbin/offline", 64 << 20);
        for (const std::string& target : {std::string("/tmp/offline/pkg.tar.gz"),
                                          std::string("/usr/sbin/offline/pkg.tar.gz")}) {
            SCOPED_TRACE(target);
            Result r = sb.run({"--tarball-only", target, "--no-scripts"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Found headers in '/lib/modules/"), std::string::npos) << r.out;
            EXPECT_TRUE(r.out.ends_with("Header package created '" + target +
                                        "'\nvisit https://keldra-build/ to do an offline module "
                                        "build\nAfter it is complete, you will need to copy the "
                                        "module to /lib/modules/keldra\n"))
                << r.out;
            std::vector<std::string> names = members(sb, target);
            EXPECT_TRUE(holds(names, "./tmp/keldra-proc-version")) << names.size();
            EXPECT_TRUE(holds(names, "./.config"));
            EXPECT_TRUE(holds(names, "./Makefile"));
            EXPECT_TRUE(holds(names, "./include/generated/utsrelease.h"));
            Result copy = sb.runProgram(
                {"/bin/sh", "-c", "tar -xzOf \"$0\" ./tmp/keldra-proc-version", target});
            EXPECT_EQ(copy.out, std::string(e2e::kProcVersionLine) + "\n");
            EXPECT_EQ(leftovers(sb), std::vector<std::string>{});
        }
        EXPECT_FALSE(tree.empty());
    });
}

TEST(ModulePackage, EveryFailureLeavesNothingBehind) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        layBuildTree(sb);
        struct Case {
            std::vector<std::string> args;
            std::string ending;          // the output ends with this
            bool hintMayFollow = false;  // or holds it, before the distribution's install hint
        };
        const std::vector<Case> cases = {
            {{"--header-only", "--no-scripts"}, "new tar filename isnt set\n"},
            {{"--tarball-only", "/no/such/dir/pkg.tar.gz", "--no-scripts"},
             "Couldnt open file '/no/such/dir/pkg.tar.gz': 'No such file or directory'\n"},
            // A tree that is not a kernel tree.
            {{"--tarball-only", "/tmp/pkg.tar.gz", "--kernel-dir", "/usr/share"},
             "Please install the kernel headers for your operating system.\n",
             true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1]);
            Result r = sb.run(c.args);
            EXPECT_EQ(r.status, 1);
            std::string out = r.out;
            if (c.hintMayFollow) {
                EXPECT_NE(out.find(c.ending), std::string::npos) << out;
            } else {
                EXPECT_TRUE(out.ends_with(c.ending)) << out;
            }
            EXPECT_EQ(leftovers(sb), std::vector<std::string>{});
            EXPECT_FALSE(sb.exists("/tmp/pkg.tar.gz"));
        }
    });
}

// Packing that fails part-way (here the package outgrows the file size the
// process may write, as on a /tmp that fills up) is reported with the
// system's reason and the things to check, and leaves no partial package.
TEST(ModulePackage, FailedPackingLeavesNoPartialPackage) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        std::string tree = layBuildTree(sb);
        // SIGXFSZ ignored, so the write past the limit fails with EFBIG
        // instead of ending the process.
        Result r = sb.runProgram({"/bin/sh", "-c",
                                  "trap '' XFSZ; exec prlimit --fsize=1000000 \"$@\"", "sh",
                                  e2e::toolPath(), "--tarball-only", "/tmp/pkg.tar.gz",
                                  "--kernel-dir", tree});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Compressing...\n"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("Gathering required information failed (File too large).\n"
                                    "To check:\n"
                                    "\tDisk space in /tmp\n"
                                    "\tFiles in '" +
                                    tree + "'\n"))
            << r.out;
        EXPECT_FALSE(sb.exists("/tmp/pkg.tar.gz"));
        EXPECT_EQ(leftovers(sb), std::vector<std::string>{});
    });
}

// The packing needs its host commands; the first one missing from PATH is
// named and nothing is left behind.
TEST(ModulePackage, AMissingCommandIsNamed) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        std::string tree = layBuildTree(sb);
        // A PATH that has cp but nothing else the packing needs.
        sb.mkdirs("/tmp/only-cp");
        sb.symlink("/bin/cp", "/tmp/only-cp/cp");
        struct Case {
            std::string path;
            std::string missing;
        };
        for (const Case& c : {Case{"/nonexistent", "cp"}, Case{"/tmp/only-cp", "tar"}}) {
            SCOPED_TRACE(c.path);
            Result r = sb.runProgram({"/usr/bin/env", "PATH=" + c.path, e2e::toolPath(),
                                      "--tarball-only", "/tmp/pkg.tar.gz", "--kernel-dir", tree});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(
                r.out.ends_with("Unable to find the command " + c.missing + " in your PATH\n"))
                << r.out;
            EXPECT_FALSE(sb.exists("/tmp/pkg.tar.gz"));
            EXPECT_EQ(leftovers(sb), std::vector<std::string>{});
        }
    });
}

}  // namespace
