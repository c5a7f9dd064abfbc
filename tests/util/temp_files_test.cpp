// Temporary files and directories remove themselves, and what is still
// alive when a run ends early is removed by the registry.
#include "util/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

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

TEST_F(TempFilesTest, TheRegistryHasNoFixedCapacity) {
    std::vector<std::unique_ptr<TemporaryFile>> files;
    for (int i = 0; i < 100; ++i) {
        files.push_back(std::make_unique<TemporaryFile>(dir_ + "/many.XXXXXX"));
        ASSERT_TRUE(files.back()->valid());
    }
    removeRegisteredTemporaries();
    for (const auto& file : files) {
        EXPECT_FALSE(present(file->path()));
    }
}

// In a child process: temporaries of every kind, the signal handlers, then
// `sig`. Returns how the child ended.
int endBySignal(const std::string& dir, int sig, bool ignored) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (ignored) {
            ::signal(sig, SIG_IGN);
        }
        auto* directory = new TemporaryDirectory(dir + "/dir.XXXXXX");
        auto* file = new TemporaryFile(directory->path() + "/file.XXXXXX");
        std::ofstream(dir + "/linked") << "x";
        registerTemporaryFile(dir + "/linked");
        if (!directory->valid() || !file->valid()) {
            ::_exit(2);
        }
        removeTemporariesOnSignals();
        ::raise(sig);
        ::_exit(0);  // only when the signal is ignored
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST_F(TempFilesTest, TerminatingSignalsRemoveTheTemporariesAndStillEndTheRun) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        int status = endBySignal(dir_, sig, false);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        // Nothing left: the file, the directory it was in, the linked name.
        EXPECT_FALSE(present(dir_ + "/linked"));
        EXPECT_EQ(std::system(("test -z \"$(ls -A " + dir_ + ")\"").c_str()), 0);
    }
    // An ignored signal stays ignored; nothing is removed.
    int status = endBySignal(dir_, SIGHUP, true);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(present(dir_ + "/linked"));
}

}  // namespace
}  // namespace keldra
