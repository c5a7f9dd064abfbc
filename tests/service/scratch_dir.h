// A temporary directory for one unit test, removed with everything in it
// unless the test failed (then its path is printed for a look).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/files.h"

namespace keldra::service::testing {

class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/buildd-unit.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        }
        EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
    }
    ~ScratchDir() {
        if (::testing::Test::HasFailure()) {
            std::printf("scratch directory kept: %s\n", path_.c_str());
        } else if (!path_.empty()) {
            removeTree(path_);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes `content` to `name` below the directory, making parents.
    std::string write(const std::string& name, const std::string& content) const {
        std::string full = *this / name;
        makeDirectories(full.substr(0, full.rfind('/')));
        std::ofstream out(full, std::ios::binary);
        out << content;
        EXPECT_TRUE(out.good()) << "cannot write " << full;
        return full;
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    static bool exists(const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }

private:
    std::string path_;
};

// The bytes left in an open descriptor, read from its current offset.
inline std::string readAll(int fd) {
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace keldra::service::testing
