// Finding programs in PATH as `which` finds them.
#include "util/path_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "util/exec.h"
#include "util/temp_files.h"

namespace keldra {
namespace {

void makeFile(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(PathSearch, FindsWhatWhichFinds) {
    TemporaryDirectory root("/tmp/path-search-test.XXXXXX");
    ASSERT_TRUE(root.valid());
    const std::string a = root.path() + "/a";
    const std::string b = root.path() + "/b";
    ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
    makeFile(a + "/tool", 0755);
    makeFile(b + "/tool", 0755);
    makeFile(a + "/plain", 0644);
    makeFile(b + "/plain", 0755);
    makeFile(a + "/onlya", 0755);
    ASSERT_EQ(::mkdir((a + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((a + "/tool").c_str(), (b + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (b + "/dangling").c_str()), 0);

    struct Case {
        std::string name;
        std::optional<std::string> path;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"tool", a + ":" + b, a + "/tool"},
        {"tool", b + ":" + a, b + "/tool"},
        {"plain", a + ":" + b, b + "/plain"},  // not executable in a
        {"dir", a, std::nullopt},              // a directory is no program
        {"linked", b, b + "/linked"},          // links are followed
        {"dangling", b, std::nullopt},
        {"onlya", b + ":", "./onlya"},  // an empty entry is the current directory
        {"onlya", ":" + b, "./onlya"},
        {"onlya", b + "::" + b, "./onlya"},
        {"onlya", b, std::nullopt},
        {a + "/tool", "", a + "/tool"},  // a name with "/" is taken as it is
        {"./onlya", b, "./onlya"},
        {a + "/plain", b, std::nullopt},
        {"tool", "", std::nullopt},
        {"tool", std::nullopt, std::nullopt},
        {"", a, std::nullopt},
    };
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(a.c_str()), 0);
    const char* saved = std::getenv("PATH");
    std::string savedPath = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " in " + c.path.value_or("(unset)"));
        EXPECT_EQ(findProgram(c.name, c.path), c.found);
        // The same answer as the host's `which` under that PATH, when it
        // has one (and when the name is not empty, which it refuses).
        if (::access("/usr/bin/which", X_OK) == 0 && !c.name.empty()) {
            if (c.path) {
                ::setenv("PATH", c.path->c_str(), 1);
            } else {
                ::unsetenv("PATH");
            }
            ExecResult which = runProgram({"/usr/bin/which", c.name});
            ::setenv("PATH", savedPath.c_str(), 1);
            EXPECT_EQ(which.output, c.found ? *c.found + "\n" : "");
        }
    }
    ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace keldra
