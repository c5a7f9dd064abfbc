// Owning wrappers for C handles: each closes what it holds when it goes out
// of scope, so no error path can leak a descriptor or a stream.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace keldra {

template <typename T, typename Closer, T Empty>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, Empty)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle_, Empty));
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    T get() const { return handle_; }
    explicit operator bool() const { return handle_ != Empty; }
    T release() { return std::exchange(handle_, Empty); }
    // Closes the current handle; returns the closer's result (0 when empty).
    int reset(T handle = Empty) {
        int result = 0;
        if (handle_ != Empty) {
            result = Closer{}(handle_);
        }
        handle_ = handle;
        return result;
    }

private:
    T handle_ = Empty;
};

struct FdCloser {
    int operator()(int fd) const { return ::close(fd); }
};
struct FileCloser {
    int operator()(FILE* file) const { return std::fclose(file); }
};
struct PipeCloser {
    int operator()(FILE* file) const { return ::pclose(file); }
};
struct DirCloser {
    int operator()(DIR* dir) const { return ::closedir(dir); }
};

using UniqueFd = UniqueHandle<int, FdCloser, -1>;
using UniqueFile = UniqueHandle<FILE*, FileCloser, nullptr>;
using UniquePipe = UniqueHandle<FILE*, PipeCloser, nullptr>;
using UniqueDir = UniqueHandle<DIR*, DirCloser, nullptr>;

}  // namespace keldra
