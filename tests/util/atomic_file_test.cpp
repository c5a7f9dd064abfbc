// Replacing files: content, modes, the backup copy and clean failures.
#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace keldra {
namespace {

// Each test gets a fresh directory under /tmp, removed with everything in it afterwards, so
// leftovers of one test never show in another.
class AtomicFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters in place, so the array must be writable.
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
    // Masking with 07777 keeps the permission bits and the setuid, setgid and sticky bits. If stat
    // fails, the zeroed struct gives 0.
    static mode_t modeOf(const std::string& file) {
        struct stat info{};
        ::stat(file.c_str(), &info);
        return info.st_mode & 07777;
    }
    // Every entry, hidden ones included, so that a temporary file left
    // behind shows.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        DIR* d = ::opendir(dir_.c_str());
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                found.push_back(name);
            }
        }
        ::closedir(d);
        // Sorting makes the listing independent of directory order, so it can be compared with a
        // fixed vector.
        std::sort(found.begin(), found.end());
        return found;
    }

    std::string dir_;
};

TEST_F(AtomicFileTest, NewFileGetsTheRequestedModeLessUmask) {
    // With umask 022, the requested 0666 becomes 0644. The umask is restored before any assertion
    // can end the test early.
    mode_t old = ::umask(022);
    AtomicWriteResult result = replaceFileAtomically(path("new"), "hello\n", 0666);
    ::umask(old);
    ASSERT_TRUE(result.ok) << result.step;
    EXPECT_EQ(read(path("new")), "hello\n");
    EXPECT_EQ(modeOf(path("new")), 0644u);
    // Only the target is left; no temporary file remains beside it.
    EXPECT_EQ(names(), std::vector<std::string>{"new"});
}

TEST_F(AtomicFileTest, ExistingFileKeepsItsMode) {
    std::ofstream(path("f")) << "old";
    ::chmod(path("f").c_str(), 0600);
    // By default an existing file keeps its own mode (0600 here) even though 0644 is asked for.
    ASSERT_TRUE(replaceFileAtomically(path("f"), "new content", 0644).ok);
    EXPECT_EQ(read(path("f")), "new content");
    EXPECT_EQ(modeOf(path("f")), 0600u);
}

TEST_F(AtomicFileTest, MissingDirectoryFailsWithoutLeftovers) {
    AtomicWriteResult result = replaceFileAtomically(path("nodir/f"), "x", 0644);
    EXPECT_FALSE(result.ok);
    // A missing parent directory fails at the open step with ENOENT and creates nothing.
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
    // A directory at the target path is refused with EISDIR and its contents are left alone.
    EXPECT_EQ(result.error, EISDIR);
    EXPECT_EQ(names(), std::vector<std::string>{"d"});
    EXPECT_EQ(read(path("d/inner")), "keep");
}

TEST_F(AtomicFileTest, LinksAreFollowedOrReplacedAsAsked) {
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    std::ofstream(path("real/target")) << "old";
    ASSERT_EQ(::symlink("real/target", path("link").c_str()), 0);
    // By default the link is followed: the write goes to its target, and the link itself stays a
    // link.
    ASSERT_TRUE(replaceFileAtomically(path("link"), "through", 0644).ok);
    EXPECT_EQ(read(path("real/target")), "through");
    struct stat info{};
    ASSERT_EQ(::lstat(path("link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));

    // A dangling link is followed to where its target will be.
    ASSERT_EQ(::symlink("real/new", path("dangling").c_str()), 0);
    // A link whose target does not exist yet creates that target.
    ASSERT_TRUE(replaceFileAtomically(path("dangling"), "created", 0644).ok);
    EXPECT_EQ(read(path("real/new")), "created");

    // With kKeepExistingMode, the link itself is replaced by a regular file, and its former target
    // keeps "through".
    ASSERT_TRUE(replaceFileAtomically(path("link"), "replaced", 0600, kKeepExistingMode).ok);
    ASSERT_EQ(::lstat(path("link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(read(path("link")), "replaced");
    EXPECT_EQ(read(path("real/target")), "through");
}

TEST_F(AtomicFileTest, ModeCanBeImposedOnAnExistingFile) {
    std::ofstream(path("secret")) << "old";
    ::chmod(path("secret").c_str(), 0644);
    // With kFollowLinks, the requested 0400 is applied to an existing 0644 file instead of the old
    // mode being kept.
    ASSERT_TRUE(replaceFileAtomically(path("secret"), "new", 0400, kFollowLinks).ok);
    EXPECT_EQ(modeOf(path("secret")), 0400u);
}

TEST_F(AtomicFileTest, CopyKeepsContentAndMode) {
    std::ofstream(path("src")) << std::string(100000, 'z');
    ::chmod(path("src").c_str(), 0640);
    std::ofstream(path("dst")) << "stale";
    // The copy replaces the stale destination and takes both the content and the 0640 mode of the
    // source.
    ASSERT_TRUE(copyFileAtomically(path("src"), path("dst")).ok);
    EXPECT_EQ(read(path("dst")), std::string(100000, 'z'));
    EXPECT_EQ(modeOf(path("dst")), 0640u);
    // A missing source fails the copy.
    EXPECT_FALSE(copyFileAtomically(path("missing"), path("dst2")).ok);
}

// Content given in parts is written one part after the other, the empty
// ones included, and the file is replaced as a whole.
TEST_F(AtomicFileTest, ContentInPartsIsWrittenInOrder) {
    std::ofstream(path("conf")) << "old";
    const std::string_view parts[] = {"first,", "", "second,", std::string_view("\0z", 2)};
    ASSERT_TRUE(replaceFileAtomically(path("conf"), std::span<const std::string_view>(parts), 0644)
                    .ok);
    // Six, zero, seven and two bytes give 15, and the embedded NUL is kept.
    EXPECT_EQ(read(path("conf")), std::string("first,second,\0z", 15));
    EXPECT_EQ(names(), std::vector<std::string>{"conf"});
}

// The backup is the current file under a second name: nothing is copied,
// and replacing the file afterwards leaves the old content to the backup.
TEST_F(AtomicFileTest, AStreamedFileAppearsWholeOnlyOnCommit) {
    const std::string target = path("module.ko");
    std::ofstream(target) << "old module";
    // Pieces past the writeback step (8 MiB), with a byte pattern that
    // shows a lost or repeated piece.
    std::string piece(1 << 20, '\0');
    {
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.open(target, 0644, kExactMode).ok);
        for (int i = 0; i < 3; ++i) {
            // Nothing written before a commit reaches the target or shows up as a visible new
            // name.
            writer.write("never committed");
        }
        EXPECT_EQ(read(target), "old module");
        EXPECT_EQ(names(), std::vector<std::string>{"module.ko"});
    }
    // Dropped without a commit: the target and the directory as they were.
    EXPECT_EQ(read(target), "old module");
    EXPECT_EQ(names(), std::vector<std::string>{"module.ko"});

    AtomicFileWriter writer;
    ASSERT_TRUE(writer.open(target, 0640, kExactMode).ok);
    std::string expected;
    // Twelve 1 MiB pieces, each filled with its own letter from 'a' on, so a lost, repeated or
    // reordered piece changes the result.
    for (int i = 0; i < 12; ++i) {
        std::fill(piece.begin(), piece.end(), static_cast<char>('a' + i));
        writer.write(piece);
        expected += piece;
    }
    EXPECT_EQ(read(target), "old module");
    // Until commit the target still holds the old content. Commit closes the writer and puts the
    // whole new file in place at once.
    AtomicWriteResult committed = writer.commit();
    ASSERT_TRUE(committed.ok) << failureText(committed);
    EXPECT_FALSE(writer.isOpen());
    // EXPECT_TRUE is used so that a mismatch does not print both 12 MiB strings.
    EXPECT_TRUE(read(target) == expected);
    // With kExactMode the requested 0640 applies as given.
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"module.ko"});
}

TEST_F(AtomicFileTest, AStreamedWriteThatFailsIsReportedByCommitAndReplacesNothing) {
    const std::string target = path("module.ko");
    std::ofstream(target) << "old module";
    // A write past the file size limit fails with EFBIG; the limit is set
    // in a child so the test process keeps its own.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        AtomicFileWriter writer;
        if (!writer.open(target, 0644, kExactMode).ok) {
            ::_exit(10);
        }
        // The first 3000 bytes fit under the 4096-byte limit; the second 3000 cross it and fail,
        // and the write after that must not hide the failure.
        writer.write(std::string(3000, 'x'));
        writer.write(std::string(3000, 'y'));
        writer.write("more");
        AtomicWriteResult committed = writer.commit();
        ::_exit(committed.ok ? 11 : committed.step == "write" && committed.error == EFBIG ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The failed commit leaves the old target and removes its temporary file.
    EXPECT_EQ(read(target), "old module");
    EXPECT_EQ(names(), std::vector<std::string>{"module.ko"});
}

TEST_F(AtomicFileTest, BackupIsASecondNameOfTheFileAboutToBeReplaced) {
    std::ofstream(path("conf")) << "old content\n";
    ::chmod(path("conf").c_str(), 0640);
    std::ofstream(path("conf.bak")) << "older backup\n";
    // The backup replaces the older one and becomes a hard link to the live file, as the shared
    // inode shows.
    ASSERT_TRUE(keepBackup(path("conf"), path("conf.bak")).ok);
    struct stat live {};
    struct stat backup {};
    ASSERT_EQ(::stat(path("conf").c_str(), &live), 0);
    ASSERT_EQ(::stat(path("conf.bak").c_str(), &backup), 0);
    EXPECT_EQ(live.st_ino, backup.st_ino);
    ASSERT_TRUE(replaceFileAtomically(path("conf"), "new content\n", 0600).ok);
    EXPECT_EQ(read(path("conf")), "new content\n");
    // Replacing conf gives it a new inode, so the backup keeps the old inode with its content and
    // its 0640 mode.
    EXPECT_EQ(read(path("conf.bak")), "old content\n");
    EXPECT_EQ(modeOf(path("conf.bak")), 0640u);
    EXPECT_EQ(names(), (std::vector<std::string>{"conf", "conf.bak"}));

    // A backup that already is the current file (a run killed between the
    // two steps) stays so, with no name left over.
    ASSERT_TRUE(keepBackup(path("conf"), path("conf.bak")).ok);
    ASSERT_TRUE(keepBackup(path("conf"), path("conf.bak")).ok);
    EXPECT_EQ(names(), (std::vector<std::string>{"conf", "conf.bak"}));
    EXPECT_EQ(read(path("conf.bak")), "new content\n");

    // Through a link, the backup is of the file it leads to, never the link.
    std::ofstream(path("target")) << "linked content\n";
    ASSERT_EQ(::symlink(path("target").c_str(), path("via-link").c_str()), 0);
    ASSERT_TRUE(keepBackup(path("via-link"), path("via-link.bak")).ok);
    struct stat linkBackup {};
    ASSERT_EQ(::lstat(path("via-link.bak").c_str(), &linkBackup), 0);
    // The backup taken through a link is a regular file: a second name of the link's target.
    EXPECT_TRUE(S_ISREG(linkBackup.st_mode));
    ASSERT_TRUE(replaceFileAtomically(path("via-link"), "changed\n", 0600).ok);
    EXPECT_EQ(read(path("target")), "changed\n");
    EXPECT_EQ(read(path("via-link.bak")), "linked content\n");

    // What cannot be backed up fails as the copy would.
    AtomicWriteResult missing = keepBackup(path("missing"), path("missing.bak"));
    EXPECT_FALSE(missing.ok);
    // A missing source fails at the open step, as a copy would, and no backup name is created.
    EXPECT_EQ(missing.step, "open");
    EXPECT_FALSE(std::ifstream(path("missing.bak")).good());
}

TEST_F(AtomicFileTest, FailuresNameTheStepThePathAndTheReason) {
    AtomicWriteResult missing = replaceFileAtomically(path("nodir/f"), "x", 0644);
    // The text is the step, the path, a colon and the system's error message.
    EXPECT_EQ(failureText(missing), "open " + path("nodir/f") + ": No such file or directory");
}

TEST_F(AtomicFileTest, TemporaryNamesHaveOneFixedHiddenForm) {
    struct Case {
        const char* name;
        bool temporary;
    };
    // A temporary name is ".keldra-" followed by exactly six letters or digits. Five or seven
    // characters, a dot among them, or a missing leading dot do not qualify.
    const Case cases[] = {
        {".keldra-Ab12cD", true},     {".keldra-000000", true},   {".keldra-Ab12c", false},
        {".keldra-Ab12cDe", false},   {".keldra-Ab.2cD", false},  {"keldra-Ab12cDe", false},
        {".keldra-module.x", false},  {"agent_config", false},    {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isTemporaryName(c.name), c.temporary) << c.name;
    }
}

TEST_F(AtomicFileTest, TheLongestFileNameCanBeCreatedAndReplaced) {
    // Creating and replacing must both work at the longest name length, so the temporary file's
    // own name must stay within the limit whatever the target's length.
    for (size_t length : {249u, 255u}) {
        std::string name(length, 'k');
        ASSERT_TRUE(replaceFileAtomically(path(name), "first", 0600).ok) << length;
        AtomicWriteResult again = replaceFileAtomically(path(name), "second", 0600);
        ASSERT_TRUE(again.ok) << length << " " << failureText(again);
        EXPECT_EQ(read(path(name)), "second");
        EXPECT_EQ(names(), std::vector<std::string>{name});
        ::unlink(path(name).c_str());
    }
    AtomicWriteResult tooLong = replaceFileAtomically(path(std::string(256, 'k')), "x", 0600);
    EXPECT_FALSE(tooLong.ok);
    EXPECT_EQ(tooLong.step, "open");
    // One byte more is refused at open with ENAMETOOLONG, leaving nothing behind.
    EXPECT_EQ(tooLong.error, ENAMETOOLONG);
    EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFileTest, WhatIsNoRegularFileIsNeverReplacedNorRead) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("fifo", path("to-fifo").c_str()), 0);
    for (const char* name : {"fifo", "to-fifo"}) {
        SCOPED_TRACE(name);
        AtomicWriteResult result = replaceFileAtomically(path(name), "x", 0644);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.step, "open");
        // The failure names the FIFO's own path even when it is reached through the link.
        EXPECT_EQ(failureText(result), "open " + path("fifo") + ": not a regular file");
        // Copying from it does not wait for a writer.
        AtomicWriteResult copy = copyFileAtomically(path(name), path("copy"));
        EXPECT_FALSE(copy.ok);
        EXPECT_STREQ(failureReason(copy), "not a regular file");
    }
    struct stat info{};
    ASSERT_EQ(::lstat(path("fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // Both the FIFO and the link to it survive unchanged.
    EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "to-fifo"}));
}

TEST_F(AtomicFileTest, TemporaryFilesOfKilledWritersGoButThoseOfLiveWritersStay) {
    std::ofstream(path(".keldra-Stale1")) << "left by a writer that was killed";
    std::ofstream(path(".keldra-Live22")) << "being written";
    std::ofstream(path(".keldra-module.Abc123")) << "someone else's";
    std::ofstream(path("target")) << "old";
    // A live writer holds its file locked.
    int live = ::open(path(".keldra-Live22").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    // An exclusive flock marks this temporary file as belonging to a live writer, so cleanup must
    // skip it.
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    ASSERT_TRUE(replaceFileAtomically(path("target"), "new", 0644).ok);
    EXPECT_EQ(read(path("target")), "new");
    // The unlocked stale file was removed during the replace. The locked one stays, and so does
    // the name that does not match the temporary form.
    EXPECT_EQ(names(), (std::vector<std::string>{".keldra-Live22", ".keldra-module.Abc123",
                                                 "target"}));
    ::close(live);
    // With the descriptor closed the lock is gone, so the next replace removes that file too.
    ASSERT_TRUE(replaceFileAtomically(path("target"), "newer", 0644).ok);
    EXPECT_EQ(names(), (std::vector<std::string>{".keldra-module.Abc123", "target"}));
}

}  // namespace
}  // namespace keldra
