// Temporary files and directories remove themselves, and what is still
// alive when a run ends early is removed by the registry.
#include "util/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace keldra {
namespace {

bool present(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

class TempFilesTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/temp-files-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { removeTree(dir_); }
    std::string dir_;
};

TEST_F(TempFilesTest, FilesGoAwayUnlessKept) {
    std::string dropped;
    {
        TemporaryFile temp(dir_ + "/file.XXXXXX");
        ASSERT_TRUE(temp.valid());
        dropped = temp.path();
        EXPECT_TRUE(present(dropped));
        struct stat info {};
        ASSERT_EQ(::fstat(temp.fd(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(::fcntl(temp.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    EXPECT_FALSE(present(dropped));

    std::string kept;
    {
        TemporaryFile temp(dir_ + "/file.XXXXXX");
        kept = temp.path();
        temp.keep();
    }
    EXPECT_TRUE(present(kept));

    TemporaryFile missing("/nonexistent-dir/file.XXXXXX");
    EXPECT_FALSE(missing.valid());
}

TEST_F(TempFilesTest, DirectoriesGoAwayWithTheirContentButNotWhatLinksPointAt) {
    std::string outside = dir_ + "/outside";
    touch(outside);
    std::string made;
    {
        TemporaryDirectory temp(dir_ + "/dir.XXXXXX");
        ASSERT_TRUE(temp.valid());
        made = temp.path();
        ASSERT_EQ(::mkdir((made + "/sub").c_str(), 0500), 0);  // read-only does not stop root
        touch(made + "/top");
        ASSERT_EQ(::symlink(outside.c_str(), (made + "/link").c_str()), 0);
        ASSERT_EQ(::symlink(dir_.c_str(), (made + "/dirlink").c_str()), 0);
    }
    EXPECT_FALSE(present(made));
    EXPECT_TRUE(present(outside));
}

TEST_F(TempFilesTest, TheRegistryRemovesWhatIsStillAlive) {
    // As on a fatal error: the objects are never destroyed, the process ends.
    std::optional<TemporaryDirectory> dir;
    dir.emplace(dir_ + "/dir.XXXXXX");
    std::optional<TemporaryFile> inside;
    inside.emplace(dir->path() + "/file.XXXXXX");
    std::optional<TemporaryFile> kept;
    kept.emplace(dir_ + "/kept.XXXXXX");
    kept->keep();
    std::string dirPath = dir->path();
    std::string keptPath = kept->path();

    removeRegisteredTemporaries();
    EXPECT_FALSE(present(dirPath));
    EXPECT_TRUE(present(keptPath));
    // Destroying them afterwards is harmless.
    inside.reset();
    dir.reset();
    EXPECT_TRUE(present(keptPath));
}

}  // namespace
}  // namespace keldra
