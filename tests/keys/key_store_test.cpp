// The key directory and the whole-file writer on a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/setup_options.h"
#include "keys/key_store.h"

namespace keldra {
namespace {

namespace fs = std::filesystem;

class ScratchBase : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/keldra-keys-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        keyDir_ = base_ + "/conf/server.allow";
        fs::create_directories(keyDir_);
        resetOptions();
        options().workingDirOverride = base_;
        oldMask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask_);
        resetOptions();
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }
    static std::string contentOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
    static mode_t modeOf(const std::string& path) {
        struct stat info{};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    static std::vector<std::string> namesIn(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string base_;
    std::string keyDir_;
    mode_t oldMask_ = 0;
};

using WholeFile = ScratchBase;

TEST_F(WholeFile, NewFileIsReadOnlyForTheOwner) {
    std::string path = keyDir_ + "/k";
    EXPECT_EQ(writeWholeFile(path, "key text"), 0);
    EXPECT_EQ(contentOf(path), "key text");
    EXPECT_EQ(modeOf(path), 0400u);
}

TEST_F(WholeFile, ReplacedFileKeepsItsModeAndLeavesNoTemporaryFile) {
    std::string path = keyDir_ + "/k";
    std::ofstream(path) << "a much longer old content than the new one";
    ::chmod(path.c_str(), 0640);
    EXPECT_EQ(writeWholeFile(path, "new"), 0);
    EXPECT_EQ(contentOf(path), "new");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(namesIn(keyDir_), std::vector<std::string>{"k"});
}

TEST_F(WholeFile, FailuresNameThePathAndTheSystemError) {
    std::string missing = base_ + "/no/such/dir/k";
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeWholeFile(missing, "x"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open outfile '" + missing + "':No such file or directory\n");

    // A directory in the way cannot be opened as a file; nothing is left behind.
    fs::create_directory(keyDir_ + "/sub");
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeWholeFile(keyDir_ + "/sub", "x"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open outfile '" + keyDir_ + "/sub':Is a directory\n");
    EXPECT_EQ(namesIn(keyDir_), std::vector<std::string>{"sub"});
}

using KeyStore = ScratchBase;

TEST_F(KeyStore, SaveConvertsLineEndsAndRefusesPaths) {
    std::string key = "line\r\nend\r\n";
    EXPECT_EQ(saveKey("server", key), 0);
    EXPECT_EQ(contentOf(keyDir_ + "/server"), "line\nend\n");

    for (const char* name : {"", ".", "..", "../escaped", "sub/key"}) {
        std::string text = "x";
        testing::internal::CaptureStdout();
        EXPECT_EQ(saveKey(name, text), 1) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Invalid key name '" + std::string(name) +
                      "': a key name must be a file name without '/' (and not empty, '.' or '..')\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(removeKey(name), 0) << name;
        testing::internal::GetCapturedStdout();
    }
    EXPECT_FALSE(fs::exists(base_ + "/conf/escaped"));
    EXPECT_EQ(namesIn(keyDir_), std::vector<std::string>{"server"});
}

TEST_F(KeyStore, ListStopsAtTheLimitAndPrintsEveryName) {
    for (size_t i = 0; i < kMaxListedKeys + 2; ++i) {
        std::ofstream(keyDir_ + "/key" + std::to_string(i)) << "k";
    }
    std::vector<std::string> names;
    bool failed = true;
    EXPECT_EQ(collectKeyNames(names, &failed), kMaxListedKeys);
    EXPECT_FALSE(failed);
    testing::internal::CaptureStdout();
    printKeyList(names, kMaxListedKeys);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Installed keys:\n\tkey"));
    EXPECT_TRUE(out.ends_with("\n2048 keys installed\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\t'), static_cast<long>(kMaxListedKeys));
}

TEST_F(KeyStore, UnreadableDirectoryFailsTheListing) {
    fs::remove(keyDir_);
    std::vector<std::string> names;
    bool failed = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(collectKeyNames(names, &failed), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open key dir '" + keyDir_ + "'.\n");
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace keldra
