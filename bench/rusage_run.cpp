// Runs one command and appends what it cost to a file, for the benchmark:
//
//   rusage_run OUT COMMAND [ARG]...
//
// The line appended to OUT is "<wall us> <cpu us> <peak rss KiB> <status>":
// wall-clock time, user plus system time of the command and of every
// process it waited for, and the largest resident set among them, from
// wait4(2) to the microsecond (where /usr/bin/time prints hundredths).
// The command's own exit status is returned.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

long long microseconds(const struct timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

long long nowMicroseconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT COMMAND [ARG]...\n", argv[0]);
        return 2;
    }
    long long start = nowMicroseconds();
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        ::execvp(argv[2], argv + 2);
        std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    long long wall = nowMicroseconds() - start;
    long long cpu = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = std::fopen(argv[1], "a");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    std::fprintf(out, "%lld %lld %ld %d\n", wall, cpu, usage.ru_maxrss, code);
    std::fclose(out);
    return code;
}
