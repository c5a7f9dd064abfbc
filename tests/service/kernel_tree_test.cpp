// An unpacked tree against the service host's header set: the release it
// names, the host tools it lacks, and whether it is an unaltered copy.
#include "service/kernel_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "scratch_dir.h"
#include "util/handles.h"

namespace keldra::service {
namespace {

using testing::ScratchDir;

// The functions under test take a directory descriptor. O_DIRECTORY makes the open fail, leaving
// the UniqueFd empty, when the path is not a directory.
UniqueFd openTree(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// treeRelease prefers UTS_RELEASE in utsrelease.h over include/config/kernel.release and falls
// back to the latter. It gives nullopt when neither yields a release, including when the quoted
// value is a path.
TEST(KernelTree, ReleaseFromTheTree) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> release;
    };
    const Case cases[] = {
        // Debian's kernel.release names the upstream version: utsrelease.h wins.
        {"both",
         {{"include/generated/utsrelease.h", "#define UTS_RELEASE \"6.1.0-58-amd64\"\n"},
          {"include/config/kernel.release", "6.1.194\n"}},
         "6.1.0-58-amd64"},
        {"kernel.release only",
         {{"include/config/kernel.release", "5.10.0-28-686\n"}},
         "5.10.0-28-686"},
        {"none", {{"Makefile", "x"}}, std::nullopt},
        {"a path for a release",
         {{"include/generated/utsrelease.h", "#define UTS_RELEASE \"../../etc\"\n"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const auto& [path, text] : c.files) {
            // Files go under tree/, so the descriptor opened below sees them at the relative paths
            // treeRelease reads.
            dir.write("tree/" + path, text);
        }
        std::string problem;
        UniqueFd tree = openTree(dir / "tree");
        EXPECT_EQ(treeRelease(tree.get(), problem), c.release);
        // problem stays empty exactly when a release was found, and is filled whenever the result
        // is nullopt.
        EXPECT_EQ(problem.empty(), c.release.has_value()) << problem;
    }
    // A release file that is a link to another file is not read.
    ScratchDir dir;
    // The link's target holds a valid define, so the nullopt below can come only from the file
    // being a link.
    dir.write("elsewhere.h", "#define UTS_RELEASE \"6.1.0-58-amd64\"\n");
    makeDirectories(dir / "tree/include/generated");
    ASSERT_EQ(::symlink((dir / "elsewhere.h").c_str(),
                        (dir / "tree/include/generated/utsrelease.h").c_str()),
              0);
    std::string problem;
    UniqueFd tree = openTree(dir / "tree");
    EXPECT_EQ(treeRelease(tree.get(), problem), std::nullopt);

    // releaseOfVersionLine takes the word after "Linux version" up to the next blank. A line in
    // another form gives an empty string, not a guess.
    EXPECT_EQ(releaseOfVersionLine("Linux version 6.1.0-58-amd64 (debian-kernel@x) #1 SMP"),
              "6.1.0-58-amd64");
    EXPECT_EQ(releaseOfVersionLine("FreeBSD 14"), "");
}

// A host set laid out as Debian's: tools/ is a link into a kbuild tree.
class HostSetTest : public ::testing::Test {
protected:
    ScratchDir dir_;
    // set_ is computed from dir_, which must be declared above it, because members are initialized
    // in declaration order.
    std::string set_ = dir_ / "src/linux-headers-6.1.0-58-amd64";

    // SetUp builds a host set whose tools/ is a relative link into a separate kbuild tree. It also
    // builds tree/, a package copy that has Makefile, .config and include/a.h but lacks
    // .kernelvariables and tools/.
    void SetUp() override {
        dir_.write("src/linux-headers-6.1.0-58-amd64/Makefile", "include common\n");
        dir_.write("src/linux-headers-6.1.0-58-amd64/.config", "CONFIG_X=y\n");
        dir_.write("src/linux-headers-6.1.0-58-amd64/.kernelvariables", "CC = gcc-12\n");
        dir_.write("src/linux-headers-6.1.0-58-amd64/include/a.h", "int a;\n");
        // The literal is split so the \x7f escape cannot absorb the "E" that follows it, which is
        // a hex digit.
        dir_.write("kbuild/tools/objtool/objtool",
                   "\x7f"
                   "ELF objtool");
        // The link target is relative to the set directory: ../../kbuild/tools from
        // src/linux-headers-6.1.0-58-amd64 resolves to dir_/kbuild/tools.
        ASSERT_EQ(::symlink("../../kbuild/tools", (set_ + "/tools").c_str()), 0);
        // The package: what the tool packs of it, plus its /proc/version copy.
        dir_.write("tree/Makefile", "include common\n");
        dir_.write("tree/.config", "CONFIG_X=y\n");
        dir_.write("tree/include/a.h", "int a;\n");
        dir_.write("tree/tmp/keldra-proc-version", "Linux version 6.1.0-58-amd64 #1\n");
    }
};

TEST_F(HostSetTest, CompletesWhatThePackageLacks) {
    // hostHeaderSet looks up the set under src by release. An unknown release, or one carrying
    // path parts such as "../", gives an empty string.
    EXPECT_EQ(hostHeaderSet(dir_ / "src", "6.1.0-58-amd64"), set_);
    EXPECT_EQ(hostHeaderSet(dir_ / "src", "6.1.0-59-amd64"), "");
    EXPECT_EQ(hostHeaderSet(dir_ / "src", "../src/linux-headers-6.1.0-58-amd64"), "");

    UniqueFd tree = openTree(dir_ / "tree");
    // completionsFor lists the host files the package lacks: .kernelvariables first, then objtool.
    // hostPath is spelled through the set's tools link, not through the resolved kbuild path.
    std::vector<Completion> added = completionsFor(set_, tree.get());
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].treePath, ".kernelvariables");
    EXPECT_EQ(added[0].hostPath, set_ + "/.kernelvariables");
    EXPECT_EQ(added[1].treePath, "tools/objtool/objtool");
    EXPECT_EQ(added[1].hostPath, set_ + "/tools/objtool/objtool");

    // A package that has the tool keeps its own.
    dir_.write("tree/tools/objtool/objtool", "its own");
    added = completionsFor(set_, tree.get());
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].treePath, ".kernelvariables");
}

TEST_F(HostSetTest, OnlyAnUnalteredCopyMatches) {
    UniqueFd tree = openTree(dir_ / "tree");
    std::string difference;
    // The package's own tmp/keldra-proc-version copy exists only in the tree, yet it does not
    // count as a difference.
    EXPECT_TRUE(treeMatchesHostSet(tree.get(), set_, difference)) << difference;

    struct Case {
        const char* name;
        std::function<void()> change;
        std::string difference;
    };
    const Case cases[] = {
        {"a changed file", [&] { dir_.write("tree/include/a.h", "int b;\n"); }, "include/a.h"},
        {"a longer file", [&] { dir_.write("tree/.config", "CONFIG_X=y\nCONFIG_Y=y\n"); },
         ".config"},
        {"a file of its own", [&] { dir_.write("tree/include/evil.h", "x"); }, "include/evil.h"},
        {"a link", [&] { ASSERT_EQ(::symlink("a.h", (dir_ / "tree/include/b.h").c_str()), 0); },
         "include/b.h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy of the layout.
        for (const char* top : {"tree", "src", "kbuild"}) {
            removeTree(dir_ / top);
        }
        SetUp();
        c.change();
        UniqueFd changed = openTree(dir_ / "tree");
        EXPECT_FALSE(treeMatchesHostSet(changed.get(), set_, difference));
        // difference names the offending path relative to the tree, whether the file changed,
        // grew, is extra, or is a link.
        EXPECT_EQ(difference, c.difference);
    }
}

}  // namespace
}  // namespace keldra::service
