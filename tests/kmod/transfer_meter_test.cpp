// The transfer meter: its line as text for given readings and widths, how the
// readings follow a byte counter over time, and the meter on a real
// pseudo-terminal, where it is driven by its timer.
#include "kmod/transfer_meter.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kmod/transfer_meter_line.h"
#include "util/handles.h"

namespace keldra {
namespace {

constexpr const char* kLabel = "uploading kernel package";

std::string lineFor(int columns, const char* label, const MeterReading& reading) {
    char line[kMeterLineBufferSize];
    std::memset(line, '#', sizeof line);
    size_t length = composeMeterLine(line, label, meterLineWidth(columns), reading);
    EXPECT_EQ(line[length], '\0');
    return std::string(line, length);
}

std::string blanks(size_t count) { return std::string(count, ' '); }

// ---------------------------------------------------------------------------
// Amount and rate texts

struct FormatCase {
    int64_t value;
    std::string text;
};

TEST(TransferMeterFormat, ByteCountKeepsFourDigitsPerUnit) {
    const FormatCase cases[] = {
        {0, "   0  "},
        {1023, "1023  "},
        {9999, "9999  "},
        {10000, "  10KB"},
        {10751, "  10KB"},  // rounded to the nearest K
        {10752, "  11KB"},
        {10239487, "9999KB"},
        {10239488, "  10MB"},
        {int64_t{10000} * 1024 * 1024 * 1024 * 1024, "10000TB"},  // no unit past T
        {INT64_MAX, "8388608TB"},
        {-1, "  -1  "},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.value);
        char text[32];
        EXPECT_EQ(formatByteCount(text, sizeof text, c.value), c.text.size());
        EXPECT_EQ(std::string(text), c.text);
    }
}

TEST(TransferMeterFormat, ByteRateHasOneDecimalAndNoPlainBytes) {
    const FormatCase cases[] = {
        {0, "  0.0KB"},
        {51, "  0.1KB"},
        {500, "  0.5KB"},
        {1000, "  1.0KB"},
        {1023, "  1.0KB"},
        {102400, "100.0KB"},
        {1022976, "999.0KB"},
        {1023959, "1000.0KB"},  // rounds up to 1000 without changing unit
        {1024000, "  1.0MB"},
        {INT32_MAX, "  2.0GB"},
        {1000000000000000, "909.5TB"},
        {10000000000000000, "9095.0TB"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.value);
        char text[32];
        EXPECT_EQ(formatByteRate(text, sizeof text, c.value), c.text.size());
        EXPECT_EQ(std::string(text), c.text);
    }
}

TEST(TransferMeterFormat, TextIsCutToTheBuffer) {
    char text[8];
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(formatByteCount(text, 4, 9999), 3u);
    EXPECT_STREQ(text, "999");
    EXPECT_EQ(formatByteRate(text, 5, 102400), 4u);
    EXPECT_STREQ(text, "100.");
    EXPECT_EQ(formatByteRate(text, 1, 102400), 0u);
    EXPECT_STREQ(text, "");
    text[0] = '#';
    EXPECT_EQ(formatByteCount(text, 0, 1), 0u);
    EXPECT_EQ(text[0], '#');
}

// ---------------------------------------------------------------------------
// The line

TEST(TransferMeterLine, TerminalWidths) {
    // Half of a 1000 KB transfer at 100 KB/s: five seconds left.
    const MeterReading half{512000, 1024000, 102400, 0, 1};
    const std::string fields = "  50%  500KB 100.0KB/s   00:05 ETA";
    const std::string longLabel(60, 'x');
    struct WidthCase {
        int columns;
        const char* label;
        std::string line;
    } cases[] = {
        {1, kLabel, " "},
        {20, kLabel, "  50%  500KB 100.0KB"},  // cut at the width
        {34, kLabel, fields},                  // no label field, no carriage return
        {35, kLabel, "\r" + fields},           // a label field of the carriage return only
        {36, kLabel, "\ru" + fields},
        {40, kLabel, "\ruploa" + fields},
        {40, nullptr, "\r" + blanks(5) + fields},
        {80, kLabel, "\r" + std::string(kLabel) + blanks(21) + fields},
        {80, longLabel.c_str(), "\r" + std::string(45, 'x') + fields},
        {0, kLabel, "\r" + std::string(kLabel) + blanks(21) + fields},  // no size: 80
        {512, kLabel, "\r" + std::string(kLabel) + blanks(453) + fields},
        {513, kLabel, "\r" + std::string(kLabel) + blanks(453) + fields},  // at most 512
        {4096, kLabel, "\r" + std::string(kLabel) + blanks(453) + fields},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.columns);
        EXPECT_EQ(lineFor(c.columns, c.label, half), c.line);
    }
}

TEST(TransferMeterLine, PercentageInSinglePrecision) {
    struct PercentCase {
        int64_t shown;
        int64_t expected;
        std::string field;
    } cases[] = {
        {0, 1000, "   0% "},
        {999, 1000, "  99% "},
        {1000, 1000, " 100% "},
        {1, 3, "  33% "},
        {29, 100, "  29% "},              // 28 in double precision
        {99999999, 100000000, " 100% "},  // 99 in exact arithmetic
        {0, 0, " 100% "},                 // a total of 0 is done
        {1100, 1000, " 110% "},
    };
    for (const PercentCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shown << "/" << c.expected);
        EXPECT_EQ(lineFor(34, kLabel, {c.shown, c.expected, 10, 0, 1}).substr(0, 6), c.field);
    }
}

TEST(TransferMeterLine, TimeField) {
    struct TimeCase {
        MeterReading reading;
        std::string field;  // the last 11 characters of an 80-column line
    } cases[] = {
        {{0, 1000, 0, 0, 0}, "  --:-- ETA"},
        {{500, 1000, 0, 4, 1}, "  --:-- ETA"},
        {{500, 1000, 0, 5, 1}, "- stalled -"},
        {{500, 1000, 100, 5, 1}, "- stalled -"},
        {{1000, 1000, 300, 5, 7}, "- stalled -"},  // a stall outranks the elapsed time
        {{0, 1000, 100, 4, 1}, "  00:10 ETA"},
        {{0, 1000, 3, 0, 1}, "  05:33 ETA"},
        {{0, 3599, 1, 0, 1}, "  59:59 ETA"},
        {{0, 3600, 1, 0, 1}, "1:00:00 ETA"},
        {{0, 360000, 1, 0, 1}, "100:00:00 E"},  // cut at the width
        {{1000, 1000, 10, 0, 59}, "  00:59    "},
        {{1000, 1000, 10, 0, 3725}, "1:02:05    "},
        {{1000, 1000, 10, 0, 36000}, "10:00:00   "},
        {{1100, 1000, 10, 0, 2}, "  00:02    "},  // past the total counts as done
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.reading.bytesShown << "/" << c.reading.bytesExpected << " rate "
                     << c.reading.smoothedRate << " idle " << c.reading.secondsIdle);
        std::string line = lineFor(80, kLabel, c.reading);
        ASSERT_EQ(line.size(), 80u);
        EXPECT_EQ(line.substr(69), c.field);
    }
}

// ---------------------------------------------------------------------------
// Readings over time

struct Step {
    int64_t counter;
    int64_t now;
    int32_t rate;
    int64_t idle;
    int64_t passed;
    std::string timeField;  // of an 80-column line
};

struct Transfer {
    const char* name;
    int64_t expected;
    int64_t startedAt;
    std::vector<Step> steps;
};

TEST(TransferMeterProgress, RateStallAndCompletion) {
    const Transfer transfers[] = {
        {"smoothed rate, stall and its end",
         10000,
         100,
         {{1000, 101, 1000, 0, 1, "  00:09 ETA"},
          {1000, 102, 900, 1, 1, "  00:10 ETA"},
          {1000, 104, 810, 3, 2, "  00:11 ETA"},
          {1000, 106, 729, 5, 2, "- stalled -"},
          {2000, 107, 756, 0, 1, "  00:10 ETA"}}},
        // 1 * 0.9 + 21 * (1 - 0.9) is just below 3 in double precision.
        {"smoothing in double precision",
         1000000,
         0,
         {{1, 1, 1, 0, 1, "277:46:39 E"}, {22, 2, 2, 0, 1, "138:53:09 E"}}},
        {"the same second: new bytes are the speed",
         1000,
         50,
         {{0, 50, 0, 0, 0, "  --:-- ETA"}, {400, 50, 400, 0, 0, "  00:01 ETA"}}},
        {"done: average over the whole transfer and elapsed time",
         3000,
         0,
         {{2500, 1, 2500, 0, 1, "  00:00 ETA"},
          {3000, 4, 750, 0, 4, "  00:04    "},
          {3000, 5, 600, 0, 5, "  00:05    "}}},
        {"a total of zero stalls after five seconds",
         0,
         10,
         {{0, 10, 0, 0, 0, "  00:00    "}, {0, 16, 0, 6, 6, "- stalled -"}}},
    };
    for (const Transfer& transfer : transfers) {
        SCOPED_TRACE(transfer.name);
        MeterProgress progress = startMeterProgress(transfer.expected, transfer.startedAt);
        for (const Step& step : transfer.steps) {
            SCOPED_TRACE(testing::Message() << "counter " << step.counter << " at " << step.now);
            MeterReading reading = advanceMeterProgress(progress, step.counter, step.now);
            EXPECT_EQ(reading.bytesShown, step.counter);
            EXPECT_EQ(reading.bytesExpected, transfer.expected);
            EXPECT_EQ(reading.smoothedRate, step.rate);
            EXPECT_EQ(reading.secondsIdle, step.idle);
            EXPECT_EQ(reading.secondsPassed, step.passed);
            EXPECT_EQ(lineFor(80, kLabel, reading).substr(69), step.timeField);
        }
    }
}

// ---------------------------------------------------------------------------
// Signals and timer

void priorAlarm(int) {}
void priorResize(int) {}

struct SignalSetting {
    struct sigaction alarm {};
    struct sigaction resize {};
    itimerval timer{};
};

SignalSetting currentSignals() {
    SignalSetting now;
    sigaction(SIGALRM, nullptr, &now.alarm);
    sigaction(SIGWINCH, nullptr, &now.resize);
    getitimer(ITIMER_REAL, &now.timer);
    return now;
}

void setSignals(void (*alarm)(int), void (*resize)(int), int64_t timerSeconds,
                int64_t intervalSeconds) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = alarm;
    sigaction(SIGALRM, &action, nullptr);
    action.sa_handler = resize;
    sigaction(SIGWINCH, &action, nullptr);
    itimerval timer{};
    timer.it_value.tv_sec = timerSeconds;
    timer.it_interval.tv_sec = intervalSeconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// Standard output goes to /dev/null while it lives, so a test run on a
// terminal shows no meter; the checks run after it is gone.
class QuietStdout {
public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        ::dup2(null.get(), STDOUT_FILENO);
    }
    ~QuietStdout() { ::dup2(saved_.get(), STDOUT_FILENO); }

private:
    UniqueFd saved_;
};

TEST(TransferMeterSignals, BeginAndEndPutBackHandlersAndTimer) {
    struct Prior {
        const char* name;
        void (*alarm)(int);
        void (*resize)(int);
        int64_t timerSeconds;
        int64_t intervalSeconds;
        int begins;
    } priors[] = {
        {"defaults, no timer", SIG_DFL, SIG_DFL, 0, 0, 1},
        {"own handlers and a running timer", priorAlarm, priorResize, 100, 50, 1},
        // A second begin starts afresh but keeps what the first one saved.
        {"begun twice", priorAlarm, priorResize, 100, 50, 2},
    };
    for (const Prior& prior : priors) {
        SCOPED_TRACE(prior.name);
        setSignals(prior.alarm, prior.resize, prior.timerSeconds, prior.intervalSeconds);
        const SignalSetting before = currentSignals();
        std::atomic<int64_t> sent{0};
        SignalSetting during;
        {
            QuietStdout quiet;
            for (int i = 0; i < prior.begins; ++i) {
                beginTransferMeter(kLabel, 1000, &sent);
            }
            during = currentSignals();
            endTransferMeter();
        }
        const SignalSetting after = currentSignals();
        setSignals(SIG_DFL, SIG_DFL, 0, 0);

        EXPECT_NE(during.alarm.sa_handler, prior.alarm);
        EXPECT_NE(during.resize.sa_handler, prior.resize);
        EXPECT_NE(during.alarm.sa_flags & SA_RESTART, 0);
        EXPECT_NE(during.resize.sa_flags & SA_RESTART, 0);
        EXPECT_EQ(during.timer.it_interval.tv_sec, 1);
        EXPECT_EQ(during.timer.it_interval.tv_usec, 0);

        EXPECT_EQ(after.alarm.sa_handler, before.alarm.sa_handler);
        EXPECT_EQ(after.alarm.sa_flags, before.alarm.sa_flags);
        EXPECT_EQ(after.resize.sa_handler, before.resize.sa_handler);
        EXPECT_EQ(after.resize.sa_flags, before.resize.sa_flags);
        EXPECT_EQ(after.timer.it_interval.tv_sec, prior.intervalSeconds);
        if (prior.timerSeconds == 0) {
            EXPECT_EQ(after.timer.it_value.tv_sec, 0);
            EXPECT_EQ(after.timer.it_value.tv_usec, 0);
        } else {
            EXPECT_GE(after.timer.it_value.tv_sec, prior.timerSeconds - 5);
            EXPECT_LE(after.timer.it_value.tv_sec, prior.timerSeconds);
        }
    }
}

TEST(TransferMeterSignals, EndWithoutBeginChangesNothing) {
    setSignals(priorAlarm, priorResize, 100, 0);
    const SignalSetting before = currentSignals();
    endTransferMeter();
    const SignalSetting after = currentSignals();
    setSignals(SIG_DFL, SIG_DFL, 0, 0);
    EXPECT_EQ(after.alarm.sa_handler, before.alarm.sa_handler);
    EXPECT_EQ(after.resize.sa_handler, before.resize.sa_handler);
    EXPECT_GT(after.timer.it_value.tv_sec, 90);
}

// ---------------------------------------------------------------------------
// On a real terminal

// Sleeps through the meter's timer ticks.
void sleepFor(std::chrono::milliseconds span) {
    timespec left{static_cast<time_t>(span.count() / 1000),
                  static_cast<long>(span.count() % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Begins the meter, counts part of the total, waits through a timer tick and
// ends without reaching the total.
int meterWithoutReachingTotal() {
    std::atomic<int64_t> sent{0};
    beginTransferMeter(kLabel, 4000, &sent);
    sent = 1000;
    sleepFor(std::chrono::milliseconds(1300));
    endTransferMeter();
    return 0;
}

// A child process whose standard output is the terminal side of a new
// pseudo-terminal; it leads its own session, the terminal is its controlling
// terminal and its process group is the terminal's foreground group. The
// terminal passes bytes through unchanged. The child reads its orders from
// `control` and ends with what `body` returns.
class TerminalChild {
public:
    TerminalChild(int columns, const std::function<int(int control)>& body) {
        master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(master_) << std::strerror(errno);
        EXPECT_EQ(::grantpt(master_.get()), 0);
        EXPECT_EQ(::unlockpt(master_.get()), 0);
        std::string slave = ::ptsname(master_.get());
        // Held open here so the terminal stays readable however the child
        // opens and closes it; the end of output is the child's exit.
        slave_ = UniqueFd(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(slave_) << std::strerror(errno);
        resize(columns);
        // A socket pair rather than a pipe: an order to a child that has
        // already ended fails instead of raising SIGPIPE here.
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd readEnd(ends[0]);
        control_ = UniqueFd(ends[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::_exit(runChild(slave, readEnd.get(), body));
        }
        EXPECT_GT(pid_, 0);
    }

    ~TerminalChild() {
        if (pid_ > 0 && !exited()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void resize(int columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        EXPECT_EQ(::ioctl(master_.get(), TIOCSWINSZ, &size), 0);
    }

    void order() { EXPECT_EQ(::send(control_.get(), "g", 1, MSG_NOSIGNAL), 1); }

    // Reads what the terminal shows until `enough` holds, or the child has
    // ended and all it wrote is read, or 20 seconds pass; returns all output
    // so far.
    const std::string& readUntil(const std::function<bool(const std::string&)>& enough) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!enough(output_)) {
            bool ended = exited();
            pollfd ready{master_.get(), POLLIN, 0};
            if (::poll(&ready, 1, ended ? 0 : 100) > 0 && (ready.revents & POLLIN) != 0) {
                char chunk[4096];
                ssize_t got = ::read(master_.get(), chunk, sizeof chunk);
                if (got > 0) {
                    output_.append(chunk, static_cast<size_t>(got));
                    continue;
                }
            }
            if (ended || std::chrono::steady_clock::now() > deadline) {
                break;
            }
        }
        return output_;
    }

    const std::string& readAll() {
        return readUntil([](const std::string&) { return false; });
    }

    // The child's exit status, or 128 + the signal that ended it.
    int wait() {
        while (!exited()) {
            sleepFor(std::chrono::milliseconds(20));
        }
        return status_;
    }

private:
    bool exited() {
        if (pid_ <= 0) {
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) {
            return false;
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    static int runChild(const std::string& slave, int control,
                        const std::function<int(int)>& body) {
        if (::setsid() < 0) {
            return 90;
        }
        int terminal = ::open(slave.c_str(), O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) {
            return 91;
        }
        termios mode{};
        ::tcgetattr(terminal, &mode);
        ::cfmakeraw(&mode);
        mode.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);
        ::tcsetattr(terminal, TCSANOW, &mode);
        ::dup2(terminal, STDOUT_FILENO);
        ::close(terminal);
        return body(control);
    }

    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd control_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_;
};

// The lines in what the terminal showed: each starts at a carriage return.
std::vector<std::string> linesOf(std::string shown) {
    if (!shown.empty() && shown.back() == '\n') {
        shown.pop_back();
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < shown.size()) {
        size_t next = shown.find('\r', start + 1);
        lines.push_back(shown.substr(start, next - start));
        start = next == std::string::npos ? shown.size() : next;
    }
    return lines;
}

// An 80-column line before any byte has gone out.
const std::string kFirstLine =
    "\ruploading kernel package" + blanks(21) + "   0%    0     0.0KB/s   --:-- ETA";

TEST(TransferMeterTerminal, LinesFollowTheCounterAndTheWidth) {
    // Begins at 80 columns, blocks in a read across the first timer tick
    // (which must resume, not fail), is resized to 60 columns, sends half,
    // then the rest a second later, and ends.
    TerminalChild child(80, [](int control) {
        std::atomic<int64_t> sent{0};
        beginTransferMeter(kLabel, 300000, &sent);
        char order = 0;
        if (::read(control, &order, 1) != 1) {
            return 3;
        }
        sent = 150000;
        sleepFor(std::chrono::milliseconds(1000));
        sent = 300000;
        endTransferMeter();
        return 0;
    });
    // The line drawn at once and the one of the first tick.
    child.readUntil([](const std::string& shown) { return shown.size() >= 160; });
    child.resize(60);
    child.order();
    const std::string shown = child.readAll();
    ASSERT_EQ(child.wait(), 0) << "the read interrupted by the timer was not resumed";

    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), '\n');
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1);
    std::vector<std::string> lines = linesOf(shown);
    ASSERT_GE(lines.size(), 3u) << testing::PrintToString(shown);
    EXPECT_EQ(lines[0], kFirstLine);
    EXPECT_EQ(lines[1], kFirstLine);  // nothing sent yet: the same text

    // After the resize every line is 60 columns wide.
    const std::string labelField60 = "\ruploading kernel package" + blanks(1);
    for (size_t i = 2; i < lines.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(lines[i]));
        EXPECT_EQ(lines[i].size(), 60u);
        EXPECT_EQ(lines[i].substr(0, labelField60.size()), labelField60);
    }
    // The last shows the whole transfer: its average rate and elapsed time
    // (two or three whole seconds, depending on where the clock's seconds
    // fall).
    std::vector<std::string> complete;
    for (int64_t elapsed : {2, 3}) {
        complete.push_back(lineFor(
            60, kLabel, {300000, 300000, static_cast<int32_t>(300000 / elapsed), 0, elapsed}));
    }
    EXPECT_TRUE(lines.back() == complete[0] || lines.back() == complete[1])
        << testing::PrintToString(lines.back());
}

TEST(TransferMeterTerminal, CompleteLineDrawnOnceAndEndedByNewline) {
    // The total is reached before the first tick; the tick draws the
    // finished line and the end adds only the newline.
    TerminalChild child(80, [](int) {
        std::atomic<int64_t> sent{0};
        beginTransferMeter(kLabel, 2000000, &sent);
        sent = 2000000;
        sleepFor(std::chrono::milliseconds(1500));
        endTransferMeter();
        return 0;
    });
    const std::string shown = child.readAll();
    ASSERT_EQ(child.wait(), 0);
    // The tick comes one second after the start; whole seconds make that one
    // or, when it falls just past a second's end, two.
    const std::string labelField = "\ruploading kernel package" + blanks(21);
    const std::string afterOne = labelField + " 100% 1953KB   1.9MB/s   00:01    ";
    const std::string afterTwo = labelField + " 100% 1953KB 976.6KB/s   00:02    ";
    EXPECT_TRUE(shown == kFirstLine + afterOne + "\n" || shown == kFirstLine + afterTwo + "\n")
        << testing::PrintToString(shown);
}

TEST(TransferMeterTerminal, NothingDrawnOffTheForeground) {
    // Standard output to a file.
    char path[] = "/tmp/transfer_meter_test.XXXXXX";
    UniqueFd file(::mkstemp(path));
    ASSERT_TRUE(file);
    ::unlink(path);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(file.get(), STDOUT_FILENO);
        ::_exit(meterWithoutReachingTotal());
    }
    ASSERT_GT(pid, 0);

    // A background job on the terminal: its own process group, not the
    // terminal's foreground group.
    TerminalChild child(80, [](int) {
        pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::_exit(meterWithoutReachingTotal());
        }
        int status = 0;
        if (job < 0 || ::waitpid(job, &status, 0) != job || !WIFEXITED(status)) {
            return 4;
        }
        return WEXITSTATUS(status);
    });

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_END), 0) << "the meter drew into a file";

    EXPECT_EQ(child.readAll(), "") << "the meter drew from a background job";
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace keldra
