// A module is installed whole under its own name, or not at all.
#include "kmod/module_install.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "util/temp_files.h"

namespace keldra {
namespace {

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> found;
    if (DIR* handle = ::opendir(dir.c_str())) {
        while (struct dirent* entry = ::readdir(handle)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                found.push_back(name);
            }
        }
        ::closedir(handle);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(ModuleInstall, WritesTheWholeModuleAndNothingElse) {
    TemporaryDirectory root("/tmp/module-install-test.XXXXXX");
    ASSERT_TRUE(root.valid());
    std::string dest = root.path() + "/modules";  // made on the way
    std::string bytes(
        "\x7f"
        "ELF\0module",
        10);
    ModuleWriteResult written = installModuleFile(dest, "mod.ko", bytes);
    ASSERT_TRUE(written.ok) << written.step;
    EXPECT_EQ(read(dest + "/mod.ko"), bytes);
    struct stat info {};
    ASSERT_EQ(::stat((dest + "/mod.ko").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(names(dest), std::vector<std::string>{"mod.ko"});

    // A second install replaces the first whole, with the same mode
    // whatever the umask.
    mode_t saved = ::umask(077);
    ModuleWriteResult again = installModuleFile(dest, "mod.ko", "new");
    ::umask(saved);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(read(dest + "/mod.ko"), "new");
    ASSERT_EQ(::stat((dest + "/mod.ko").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(names(dest), std::vector<std::string>{"mod.ko"});

    // A link at the module's name is replaced, never written through.
    std::ofstream(root.path() + "/elsewhere") << "untouched";
    ASSERT_EQ(::unlink((dest + "/mod.ko").c_str()), 0);
    ASSERT_EQ(::symlink((root.path() + "/elsewhere").c_str(), (dest + "/mod.ko").c_str()), 0);
    ASSERT_TRUE(installModuleFile(dest, "mod.ko", "third").ok);
    EXPECT_EQ(read(root.path() + "/elsewhere"), "untouched");
    ASSERT_EQ(::lstat((dest + "/mod.ko").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(read(dest + "/mod.ko"), "third");
    EXPECT_EQ(names(dest), std::vector<std::string>{"mod.ko"});
}

TEST(ModuleInstall, FailuresLeaveNoFile) {
    TemporaryDirectory root("/tmp/module-install-test.XXXXXX");
    ASSERT_TRUE(root.valid());
    // Only the last component of the destination is made.
    ModuleWriteResult missingParent = installModuleFile(root.path() + "/no/such", "mod.ko", "x");
    EXPECT_FALSE(missingParent.ok);
    EXPECT_EQ(missingParent.step, "open");
    EXPECT_EQ(names(root.path()), std::vector<std::string>{});

    // A directory under the module's name is refused before anything is
    // written.
    ASSERT_EQ(::mkdir((root.path() + "/mod.ko").c_str(), 0755), 0);
    ModuleWriteResult inTheWay = installModuleFile(root.path(), "mod.ko", "x");
    EXPECT_FALSE(inTheWay.ok);
    EXPECT_EQ(inTheWay.step, "open");
    EXPECT_EQ(names(root.path()), std::vector<std::string>{"mod.ko"});
}

}  // namespace
}  // namespace keldra
