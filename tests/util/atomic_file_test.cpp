// Replacing files: content, modes, the backup copy and clean failures.
#include "util/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace keldra {
namespace {

class AtomicFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/atomic-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string read(const std::string& file) {
        std::ifstream in(file);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    static mode_t modeOf(const std::string& file) {
        struct stat info{};
        ::stat(file.c_str(), &info);
        return info.st_mode & 07777;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        DIR* d = ::opendir(dir_.c_str());
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                found.push_back(e->d_name);
            }
        }
        ::closedir(d);
        return found;
    }

    std::string dir_;
};

TEST_F(AtomicFileTest, NewFileGetsTheRequestedModeLessUmask) {
    mode_t old = ::umask(022);
    AtomicWriteResult result = replaceFileAtomically(path("new"), "hello\n", 0666);
    ::umask(old);
    ASSERT_TRUE(result.ok) << result.step;
    EXPECT_EQ(read(path("new")), "hello\n");
    EXPECT_EQ(modeOf(path("new")), 0644u);
    EXPECT_EQ(names(), std::vector<std::string>{"new"});
}

TEST_F(AtomicFileTest, ExistingFileKeepsItsMode) {
    std::ofstream(path("f")) << "old";
    ::chmod(path("f").c_str(), 0600);
    ASSERT_TRUE(replaceFileAtomically(path("f"), "new content", 0644).ok);
    EXPECT_EQ(read(path("f")), "new content");
    EXPECT_EQ(modeOf(path("f")), 0600u);
}

TEST_F(AtomicFileTest, MissingDirectoryFailsWithoutLeftovers) {
    AtomicWriteResult result = replaceFileAtomically(path("nodir/f"), "x", 0644);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.step, "open");
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFileTest, ADirectoryInTheWayCannotBeOpened) {
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    std::ofstream(path("d/inner")) << "keep";
    AtomicWriteResult result = replaceFileAtomically(path("d"), "x", 0644);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.step, "open");
    EXPECT_EQ(result.error, EISDIR);
    EXPECT_EQ(names(), std::vector<std::string>{"d"});
    EXPECT_EQ(read(path("d/inner")), "keep");
}

TEST_F(AtomicFileTest, LinksAreFollowedOrReplacedAsAsked) {
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    std::ofstream(path("real/target")) << "old";
    ASSERT_EQ(::symlink("real/target", path("link").c_str()), 0);
    ASSERT_TRUE(replaceFileAtomically(path("link"), "through", 0644).ok);
    EXPECT_EQ(read(path("real/target")), "through");
    struct stat info{};
    ASSERT_EQ(::lstat(path("link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));

    // A dangling link is followed to where its target will be.
    ASSERT_EQ(::symlink("real/new", path("dangling").c_str()), 0);
    ASSERT_TRUE(replaceFileAtomically(path("dangling"), "created", 0644).ok);
    EXPECT_EQ(read(path("real/new")), "created");

    ASSERT_TRUE(replaceFileAtomically(path("link"), "replaced", 0600, kKeepExistingMode).ok);
    ASSERT_EQ(::lstat(path("link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(read(path("link")), "replaced");
    EXPECT_EQ(read(path("real/target")), "through");
}

TEST_F(AtomicFileTest, ModeCanBeImposedOnAnExistingFile) {
    std::ofstream(path("secret")) << "old";
    ::chmod(path("secret").c_str(), 0644);
    ASSERT_TRUE(replaceFileAtomically(path("secret"), "new", 0400, kFollowLinks).ok);
    EXPECT_EQ(modeOf(path("secret")), 0400u);
}

TEST_F(AtomicFileTest, CopyKeepsContentAndMode) {
    std::ofstream(path("src")) << std::string(100000, 'z');
    ::chmod(path("src").c_str(), 0640);
    std::ofstream(path("dst")) << "stale";
    ASSERT_TRUE(copyFileAtomically(path("src"), path("dst")).ok);
    EXPECT_EQ(read(path("dst")), std::string(100000, 'z'));
    EXPECT_EQ(modeOf(path("dst")), 0640u);
    EXPECT_FALSE(copyFileAtomically(path("missing"), path("dst2")).ok);
}

}  // namespace
}  // namespace keldra
