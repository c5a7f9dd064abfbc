// Unpacking uploaded packages: hostile archives made here with libarchive
// must be refused without writing anything outside the destination, and a
// package like the tool's unpacks whole.
#include "service/package_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scratch_dir.h"
#include "test_package.h"

namespace keldra::service {
namespace {

using testing::Member;
using testing::ScratchDir;

// Every test passes the returned string to unpackPackage or scanPackage as the package's path.
std::string makePackage(const ScratchDir& dir, const std::string& name,
                        const std::vector<Member>& members) {
    return testing::writePackage(dir / name, members);
}

const Member kVersion{"./tmp/keldra-proc-version", 'f', "Linux version 6.1.0-58-amd64 (x) #1\n"};

TEST(Unpack, APackageLikeTheToolsUnpacksWhole) {
    ScratchDir dir;
    std::string package = makePackage(
        dir, "ok.tar.gz",
        {{"./include/", 'd'},
         {"./include/generated/utsrelease.h", 'f', "#define UTS_RELEASE \"6.1.0-58-amd64\"\n"},
         {"./scripts/mod/modpost", 'f',
          "\x7f"
          "ELF...",
          04755},
         {"./Makefile", 'f', "include /usr/src/linux-headers-6.1.0-58-common/Makefile\n"},
         {"./Makefile", 'f', "# a later copy, as tar -u appends it\n"},
         {"./arch/x86/include/asm", 'l', "../../../include"},
         {"./include/same.h", 'h', "include/generated/utsrelease.h"},
         {"/boot/kernel.h", 'f', "absolute"},
         {"./tmp/", 'd'},
         kVersion});
    // As in every unpack test here, the destination directory is made before unpackPackage is
    // called.
    makeDirectories(dir / "tree");
    UnpackResult result = unpackPackage(package, dir / "tree", UnpackLimits{});
    ASSERT_TRUE(result.ok) << result.problem;
    // Ten members are listed. The count includes both copies of Makefile and the absolute member
    // that is skipped.
    EXPECT_EQ(result.members, 10u);
    EXPECT_EQ(result.skipped, std::vector<std::string>{"/boot/kernel.h"});
    // Both Makefile members are unpacked in archive order, so the later copy is the one left on
    // disk.
    EXPECT_EQ(ScratchDir::read(dir / "tree/Makefile"), "# a later copy, as tar -u appends it\n");
    // The hard link's target is a path from the tree's root, and same.h ends up with the bytes of
    // utsrelease.h.
    EXPECT_EQ(ScratchDir::read(dir / "tree/include/same.h"),
              "#define UTS_RELEASE \"6.1.0-58-amd64\"\n");
    EXPECT_EQ(ScratchDir::read(dir / "tree/tmp/keldra-proc-version"), kVersion.text);
    EXPECT_FALSE(ScratchDir::exists(dir / "tree/boot"));
    struct stat info {};
    // lstat, not stat, so the link itself is examined. Its target, taken from arch/x86/include,
    // climbs three levels to the root and then names include, which stays inside.
    ASSERT_EQ(::lstat((dir / "tree/arch/x86/include/asm").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    // No set-user-id bit survives; the execute bits do.
    ASSERT_EQ(::stat((dir / "tree/scripts/mod/modpost").c_str(), &info), 0);
    // The member was stored with mode 04755. Masking with 07777 must give 0755, so only the
    // set-user-id bit 04000 is dropped.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // The modification time stored in the archive is kept on the unpacked file.
    EXPECT_EQ(info.st_mtime, 1700000000);

    // scanPackage reads the package without a destination and still applies the limits.
    PackageScan scan = scanPackage(package, UnpackLimits{});
    ASSERT_TRUE(scan.ok) << scan.problem;
    EXPECT_EQ(scan.procVersion, kVersion.text);
}

TEST(Unpack, HostilePackagesAreRefused) {
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::string problem;
    };
    // Each case names the hostile members and a fragment of the expected problem text. For
    // "./include/../../escaped", include/.. comes back to the root and the next .. leaves the
    // tree. "a hard link through a link" passes through in, a symbolic link to the tree itself, so
    // even a target that lands inside is refused when it goes through a link.
    const Case cases[] = {
        {"a .. member", {{"../escaped", 'f', "x"}}, "climbs out of its tree"},
        {"a .. inside a member", {{"./include/../../escaped", 'f', "x"}}, "climbs out of its tree"},
        {"a link to an absolute path", {{"include", 'l', "/etc"}}, "symbolic link that leads out"},
        {"a link climbing out",
         {{"a/b/up", 'l', "../../../escaped"}},
         "symbolic link that leads out"},
        {"a link out, then a file through it",
         {{"out", 'l', "../outside"}, {"out/escaped", 'f', "x"}},
         "symbolic link that leads out"},
        {"a hard link to a host file",
         {{"passwd", 'h', "/etc/passwd"}},
         "hard link that leads out"},
        {"a hard link climbing out", {{"x", 'h', "../escaped"}}, "hard link that leads out"},
        {"a hard link through a link",
         {{"in", 'l', "."}, {"f", 'f', "x"}, {"hl", 'h', "in/f"}},
         "hard link that leads out"},
        {"a device node", {{"dev/null", 'c'}}, "no file, directory or link"},
        {"a FIFO", {{"fifo", 'p'}}, "no file, directory or link"},
        {"a member nested too deep",
         {{[] {
               // Builds 65 "d/" components and then f, one directory more than the 64 levels the
               // refusal text names.
               std::string deep;
               for (int i = 0; i < 65; ++i) {
                   deep += "d/";
               }
               return deep + "f";
           }(),
           'f', "x"}},
         "nested more than 64"},
    };
    // Each case gets a fresh scratch directory, so nothing left by one case can hide or cause a
    // failure in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::vector<Member> members = c.members;
        members.push_back(kVersion);
        std::string package = makePackage(dir, "evil.tar.gz", members);
        makeDirectories(dir / "job/tree");
        UnpackResult result = unpackPackage(package, dir / "job/tree", UnpackLimits{});
        EXPECT_FALSE(result.ok);
        // Only a fragment is matched, so the rest of the problem text can name the member.
        EXPECT_NE(result.problem.find(c.problem), std::string::npos) << result.problem;
        EXPECT_FALSE(ScratchDir::exists(dir / "job/escaped"));
        EXPECT_FALSE(ScratchDir::exists(dir / "escaped"));
        EXPECT_FALSE(ScratchDir::exists(dir / "job/outside"));
    }
}

// A member below a link inside the tree replaces the link with a directory
// instead of being written through it.
TEST(Unpack, NothingIsWrittenThroughALink) {
    ScratchDir dir;
    std::string package =
        makePackage(dir, "through.tar.gz",
                    {{"sub/", 'd'}, {"in", 'l', "sub"}, {"in/file", 'f', "x"}, kVersion});
    makeDirectories(dir / "tree");
    UnpackResult result = unpackPackage(package, dir / "tree", UnpackLimits{});
    ASSERT_TRUE(result.ok) << result.problem;
    struct stat info {};
    // lstat shows that in is now a real directory, not the link to sub.
    ASSERT_EQ(::lstat((dir / "tree/in").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(ScratchDir::read(dir / "tree/in/file"), "x");
    EXPECT_FALSE(ScratchDir::exists(dir / "tree/sub/file"));
}

TEST(Unpack, LimitsStopIt) {
    ScratchDir dir;
    std::string big = makePackage(
        dir, "big.tar.gz",
        {{"a", 'f', std::string(600000, 'a')}, {"b", 'f', std::string(600000, 'b')}, kVersion});
    UnpackLimits limits;
    limits.maxBytes = 1000000;
    makeDirectories(dir / "t1");
    UnpackResult unpacked = unpackPackage(big, dir / "t1", limits);
    EXPECT_FALSE(unpacked.ok);
    EXPECT_NE(unpacked.problem.find("unpacks to more than 1000000 bytes"), std::string::npos)
        << unpacked.problem;
    // Unpacking stops at the member that crosses the limit, so b is never written.
    EXPECT_FALSE(ScratchDir::exists(dir / "t1/b"));
    PackageScan scanned = scanPackage(big, limits);
    EXPECT_FALSE(scanned.ok);
    EXPECT_NE(scanned.problem.find("unpacks to more than"), std::string::npos);

    std::vector<Member> many;
    for (int i = 0; i < 20; ++i) {
        many.push_back({"f" + std::to_string(i), 'f', "x"});
    }
    std::string crowded = makePackage(dir, "many.tar.gz", many);
    limits = UnpackLimits{};
    limits.maxMembers = 19;
    makeDirectories(dir / "t2");
    EXPECT_NE(unpackPackage(crowded, dir / "t2", limits).problem.find("more than 19 members"),
              std::string::npos);
    EXPECT_NE(scanPackage(crowded, limits).problem.find("more than 19 members"), std::string::npos);
    // The member limit is inclusive: exactly 20 members pass when maxMembers is 20.
    limits.maxMembers = 20;
    EXPECT_TRUE(unpackPackage(crowded, dir / "t2", limits).ok);
}

TEST(Unpack, WhatIsNoPackage) {
    ScratchDir dir;
    dir.write("plain.txt", "not compressed, not a tar file\n");
    // A plain text file is refused before anything is unpacked into the scratch directory itself.
    UnpackResult result = unpackPackage(dir / "plain.txt", dir.path(), UnpackLimits{});
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.problem.find("not a gzip-compressed tar file"), std::string::npos)
        << result.problem;

    std::string noVersion = makePackage(dir, "nov.tar.gz", {{"Makefile", 'f', "all:\n"}});
    PackageScan scan = scanPackage(noVersion, UnpackLimits{});
    EXPECT_FALSE(scan.ok);
    EXPECT_NE(scan.problem.find("no copy of /proc/version"), std::string::npos);

    // The copy the tool makes with --kernel-dir ("/keldra-proc-version-dont-use"
    // under tmp/), and an absolute copy, which does not count.
    std::string other =
        makePackage(dir, "other.tar.gz",
                    {{"/tmp/keldra-proc-version", 'f', "absolute\n"},
                     {"./tmp/keldra-proc-version-dont-use", 'f', "Linux version 5.10.0 (y) #2\n"}});
    // The absolute copy is ignored, and the -dont-use copy under tmp/ is the one reported.
    scan = scanPackage(other, UnpackLimits{});
    ASSERT_TRUE(scan.ok) << scan.problem;
    EXPECT_EQ(scan.procVersion, "Linux version 5.10.0 (y) #2\n");
}

TEST(MemberNames, MadeRelativeOrRefused) {
    struct Case {
        std::string name;
        std::optional<std::string> path;
        bool absolute;
    };
    // "./" maps to the empty path, which is the tree's root. "/boot/kernel.h" loses its leading
    // slash and sets absolute. "a/.." is refused even though it resolves inside, so a .. in a
    // member name is refused rather than resolved. A name of 1025 bytes is refused.
    const Case cases[] = {
        {"./include/linux/a.h", "include/linux/a.h", false},
        {"include//x/./y", "include/x/y", false},
        {"./", "", false},
        {"/boot/kernel.h", "boot/kernel.h", true},
        {"a/..", std::nullopt, false},
        {"..", std::nullopt, false},
        {"", std::nullopt, false},
        {std::string(1025, 'a'), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        bool absolute = false;
        std::string problem;
        EXPECT_EQ(memberPath(c.name, absolute, problem), c.path);
        // The problem text is set exactly when no path is returned.
        EXPECT_EQ(problem.empty(), c.path.has_value());
        // absolute is checked only when a path is returned.
        if (c.path) {
            EXPECT_EQ(absolute, c.absolute);
        }
    }
    // Targets are resolved from the link's own directory. For "a" at the root, "b/../c" goes to b,
    // back to the root, then to c and stays inside, while "b/../../c" climbs above the root.
    // Absolute and empty targets are always refused.
    EXPECT_TRUE(linkStaysInside("arch/x86/include/asm", "../../../include"));
    EXPECT_FALSE(linkStaysInside("arch/x86/include/asm", "../../../../include"));
    EXPECT_TRUE(linkStaysInside("a", "b/../c"));
    EXPECT_FALSE(linkStaysInside("a", "b/../../c"));
    EXPECT_FALSE(linkStaysInside("a", "/etc"));
    EXPECT_FALSE(linkStaysInside("a", ""));
}

}  // namespace
}  // namespace keldra::service
