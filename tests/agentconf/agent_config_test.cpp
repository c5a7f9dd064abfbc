// The agent setters within one run: the file is read once, every save keeps
// the previous content as ".bak", and a failed save keeps the change in
// memory for the next setter.
#include "agentconf/agent_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/setup_options.h"

namespace keldra {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class AgentConfigTest : public ::testing::Test {
protected:
    // Both resets clear state the setters keep between calls, and workingDirOverride points them
    // at this directory, so the configuration is looked for where config_ names it.
    void SetUp() override {
        char pattern[] = "/tmp/agentconf-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::mkdir((dir_ + "/conf").c_str(), 0755), 0);
        config_ = dir_ + "/conf/agent_config";
        resetOptions();
        resetAgentConfig();
        options().workingDirOverride = dir_;
    }
    void TearDown() override {
        resetOptions();
        resetAgentConfig();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string dir_;
    std::string config_;
};

TEST_F(AgentConfigTest, ReadsTheFileOnceAndBacksUpEachSave) {
    put(config_, "LocalPort=1167\nOther=x\n");
    ASSERT_EQ(setAgentBindAddr("10.0.0.5"), 0);
    EXPECT_EQ(slurp(config_ + ".bak"), "LocalPort=1167\nOther=x\n");

    // A change made behind the tool's back is not read again in this run.
    put(config_, "Changed=1\n");
    ASSERT_EQ(setAgentPort("8080"), 0);
    // The save works from the text read at the first call plus both changes: the port line gains a
    // trailing blank, and BindTo, absent before, is appended.
    EXPECT_EQ(slurp(config_), "LocalPort=8080 \nOther=x\nBindTo=10.0.0.5\n");
    // The backup is what was on disk just before this save, not the text read at the first call.
    EXPECT_EQ(slurp(config_ + ".bak"), "Changed=1\n");
    EXPECT_EQ(readAgentBindAddr(), "10.0.0.5");
}

TEST_F(AgentConfigTest, AFailedBackupLeavesTheFileAndKeepsTheChangeInMemory) {
    put(config_, "LocalPort=1167\n");
    ::chmod(config_.c_str(), 0600);
    // A directory in the backup's place makes the backup fail.
    ASSERT_EQ(::mkdir((config_ + ".bak").c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    // The save fails with 1 after printing both messages, and the configuration file keeps its old
    // text.
    EXPECT_EQ(setAgentPort("9000"), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Failed to create backup file: Is a directory\nCould not save config file\n");
    EXPECT_EQ(slurp(config_), "LocalPort=1167\n");

    ASSERT_EQ(::rmdir((config_ + ".bak").c_str()), 0);
    // With the backup's place free again, this save writes the port change held since the failed
    // call together with Debug=1.
    EXPECT_EQ(setAgentDebug(true), 0);
    EXPECT_EQ(slurp(config_), "LocalPort=9000 \nDebug=1\n\n");
    // The backup holds the original text, since the failed save never rewrote the file.
    EXPECT_EQ(slurp(config_ + ".bak"), "LocalPort=1167\n");
    struct stat info {};
    ASSERT_EQ(::stat(config_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the rewritten file keeps its mode";
}

TEST_F(AgentConfigTest, AMissingFileIsNeverCreated) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(setAgentPort("8080"), 1);
    EXPECT_EQ(readAgentBindAddr(), std::nullopt);
    // Each of the two calls prints two lines, and the last line has no final newline; neither
    // setting nor reading creates the file or a backup.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not open configuration file\nCould not read agent configuration file\n"
              "Could not open configuration file\nCould not read agent configuration file");
    EXPECT_NE(::access(config_.c_str(), F_OK), 0);
    EXPECT_NE(::access((config_ + ".bak").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace keldra
