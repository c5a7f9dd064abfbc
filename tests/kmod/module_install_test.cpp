// A module is installed whole under its own name, or not at all.
#include "kmod/module_install.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

    // A second install replaces the first whole.
    ASSERT_TRUE(installModuleFile(dest, "mod.ko", "new").ok);
    EXPECT_EQ(read(dest + "/mod.ko"), "new");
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

    // A directory under the module's name cannot be replaced.
    ASSERT_EQ(::mkdir((root.path() + "/mod.ko").c_str(), 0755), 0);
    ModuleWriteResult inTheWay = installModuleFile(root.path(), "mod.ko", "x");
    EXPECT_FALSE(inTheWay.ok);
    EXPECT_EQ(inTheWay.step, "rename");
    EXPECT_EQ(names(root.path()), std::vector<std::string>{"mod.ko"});
}

}  // namespace
}  // namespace keldra
