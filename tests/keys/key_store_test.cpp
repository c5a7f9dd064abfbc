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

// Each test gets a fresh directory from mkdtemp under /tmp, and workingDirOverride points the tool
// at it, so the key directory the code under test works on is keyDir_, base_/conf/server.allow,
// created here beforehand.
class ScratchBase : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/keldra-keys-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        keyDir_ = base_ + "/conf/server.allow";
        fs::create_directories(keyDir_);
        // resetOptions runs before the override is set, so no option left by an earlier test
        // reaches this one.
        resetOptions();
        options().workingDirOverride = base_;
        // A known umask of 022 makes the modes checked below independent of the shell that runs
        // the tests; the old mask is kept for TearDown.
        oldMask_ = ::umask(022);
    }
    // Restores the umask and the options before removing the scratch tree; errors from remove_all
    // are ignored, so a failed cleanup does not fail the test.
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
    // lstat reports a link itself rather than its target, and the 07777 mask keeps the permission,
    // setuid, setgid and sticky bits while dropping the file type.
    static mode_t modeOf(const std::string& path) {
        struct stat info{};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // Sorted, so comparisons do not depend on directory order; the iterator also returns dot
    // files, which lets the tests see a leftover temporary file.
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
    // Zero means success and one means failure, as the failure test below shows.
    EXPECT_EQ(writeWholeFile(path, "key text"), 0);
    EXPECT_EQ(contentOf(path), "key text");
    EXPECT_EQ(modeOf(path), 0400u);
}

TEST_F(WholeFile, ReplacedFileKeepsItsModeAndLeavesNoTemporaryFile) {
    std::string path = keyDir_ + "/k";
    // The old content is longer than the new, so a replace that did not truncate would leave its
    // tail behind and fail the content check.
    std::ofstream(path) << "a much longer old content than the new one";
    ::chmod(path.c_str(), 0640);
    EXPECT_EQ(writeWholeFile(path, "new"), 0);
    EXPECT_EQ(contentOf(path), "new");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(namesIn(keyDir_), std::vector<std::string>{"k"});
}

TEST_F(WholeFile, FailuresNameThePathAndTheSystemError) {
    std::string missing = base_ + "/no/such/dir/k";
    // Both streams are captured because a failure reports on each: the user message on stdout, and
    // the step with the system's error text on stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(writeWholeFile(missing, "x"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open outfile '" + missing + "':No such file or directory\n");
    // The step and the system's reason go to standard error as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "open " + missing + ": No such file or directory\n");

    // A directory in the way cannot be opened as a file; nothing is left behind.
    fs::create_directory(keyDir_ + "/sub");
    // Only stdout is captured and checked for this second failure.
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeWholeFile(keyDir_ + "/sub", "x"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open outfile '" + keyDir_ + "/sub':Is a directory\n");
    EXPECT_EQ(namesIn(keyDir_), std::vector<std::string>{"sub"});
}

using KeyStore = ScratchBase;

TEST_F(KeyStore, SaveConvertsLineEndsAndRefusesPaths) {
    std::string key = "line\r\nend\r\n";
    // Each CR LF pair becomes LF before the file is written.
    EXPECT_EQ(saveKey("server", key), 0);
    EXPECT_EQ(contentOf(keyDir_ + "/server"), "line\nend\n");

    struct Case {
        std::string name;
        std::string shown;  // as the message shows it
    };
    const Case cases[] = {
        {"", ""},
        {".", "."},
        {"..", ".."},
        {"../escaped", "../escaped"},
        {"sub/key", "sub/key"},
        // Control characters would split or rewrite lines of the listing,
        // or reach the terminal as escape sequences.
        {"a\nb", "a\\x0ab"},
        {"c\rd", "c\\x0dd"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"tab\tname", "tab\\x09name"},
        {"del\x7f", "del\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        // The form of the writer's temporary files, which listings skip.
        {".keldra-Ab12cD", ".keldra-Ab12cD"},
    };
    // Every refused name prints the same message with the name shown escaped, and removeKey of the
    // same name returns 0; its output is discarded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        std::string text = "x";
        testing::internal::CaptureStdout();
        EXPECT_EQ(saveKey(c.name, text), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Invalid key name '" + c.shown +
                      "': a key name must be a file name without '/' or control characters (and "
                      "not empty, '.', '..' or of the form '.keldra-XXXXXX')\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(removeKey(c.name), 0);
        testing::internal::GetCapturedStdout();
    }
    // Proves that "../escaped" was written neither to the key directory's parent nor to the key
    // directory.
    EXPECT_FALSE(fs::exists(base_ + "/conf/escaped"));
    EXPECT_EQ(namesIn(keyDir_), std::vector<std::string>{"server"});

    // Names that are valid: bytes from 0x80 up, a dot in front, and the
    // longest file name the system takes, whose replacement needs a
    // temporary name no longer than itself.
    for (std::string name : {std::string("cl\xc3\xa9"), std::string(".hidden"),
                             std::string(249, 'n'), std::string(255, 'm')}) {
        SCOPED_TRACE(name.size());
        // Saving twice runs first the create path and then the replace path for each name.
        for (const char* content : {"first\n", "second\n"}) {
            std::string text = content;
            EXPECT_EQ(saveKey(name, text), 0);
            EXPECT_EQ(contentOf(keyDir_ + "/" + name), content);
        }
        fs::remove(keyDir_ + "/" + name);
    }
    EXPECT_EQ(namesIn(keyDir_), std::vector<std::string>{"server"});
}

TEST_F(KeyStore, ListingSkipsTemporaryFilesAndShowsControlCharacters) {
    std::ofstream(keyDir_ + "/.keldra-Ab12cD") << "being written";
    std::ofstream(keyDir_ + "/.keldra-toolong") << "a key";
    std::ofstream(keyDir_ + "/esc\x1b[2Jape") << "made by hand";
    std::vector<std::string> names;
    // Only two of the three files count: ".keldra-Ab12cD" has the temporary form and is skipped,
    // while ".keldra-toolong" does not fit that form and is listed like any key.
    ASSERT_EQ(collectKeyNames(names), 2u);
    testing::internal::CaptureStdout();
    printKeyList(names, 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\t.keldra-toolong\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tesc\\x1b[2Jape\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find("Ab12cD"), std::string::npos) << out;
}

TEST_F(KeyStore, ListStopsAtTheLimitAndPrintsEveryName) {
    // Two files more than kMaxListedKeys are made so that the cut-off is reached.
    for (size_t i = 0; i < kMaxListedKeys + 2; ++i) {
        std::ofstream(keyDir_ + "/key" + std::to_string(i)) << "k";
    }
    std::vector<std::string> names;
    // Starts true, so the check below proves that collectKeyNames clears it on success.
    bool failed = true;
    EXPECT_EQ(collectKeyNames(names, &failed), kMaxListedKeys);
    EXPECT_FALSE(failed);
    testing::internal::CaptureStdout();
    printKeyList(names, kMaxListedKeys);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Installed keys:\n\tkey"));
    // The trailer's count is written as 2048, so this line passes only while kMaxListedKeys is
    // 2048.
    EXPECT_TRUE(out.ends_with("\n2048 keys installed\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\t'), static_cast<long>(kMaxListedKeys));
}

TEST_F(KeyStore, UnreadableDirectoryFailsTheListing) {
    // The key directory is empty, so remove succeeds, and opening it afterwards fails.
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
