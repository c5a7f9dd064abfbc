#include "kmod/transfer_meter.h"

#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "kmod/transfer_meter_line.h"

namespace keldra {
namespace {

// The process-wide meter. The signal handler reads and updates it; the main
// flow writes it only while the meter's signals are blocked or not yet
// installed, so the two never meet halfway.
struct TransferMeter {
    bool running = false;
    const char* label = nullptr;
    const std::atomic<int64_t>* counter = nullptr;
    MeterProgress progress;
    int lineWidth = kMeterDefaultColumns + 1;
    char line[kMeterLineBufferSize] = {};
    // What was there before the meter started, put back at its end.
    struct sigaction previousAlarm {};
    struct sigaction previousResize {};
    itimerval previousTimer{};
    timespec startedAt{};
};

TransferMeter meter;
volatile std::sig_atomic_t widthChanged = 0;
const std::atomic<int64_t> noBytes{0};

timespec monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Async-signal-safe: one ioctl.
int readTerminalWidth() {
    winsize size{};
    int columns = 0;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        columns = size.ws_col;
    }
    return meterLineWidth(columns);
}

// True when standard output is a terminal and this process's group is its
// foreground group; false for files, pipes and background jobs.
bool canDrawMeter() {
    pid_t foreground = ::tcgetpgrp(STDOUT_FILENO);
    return foreground != -1 && foreground == ::getpgrp();
}

void writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Composes the line into the preallocated buffer and writes it in one write.
void drawTransferMeter() {
    MeterReading reading = advanceMeterProgress(
        meter.progress, meter.counter->load(std::memory_order_relaxed), monotonicNow().tv_sec);
    size_t length = composeMeterLine(meter.line, meter.label, meter.lineWidth, reading);
    writeAll(meter.line, length);
}

void takeNewWidth() {
    if (widthChanged != 0) {
        widthChanged = 0;
        meter.lineWidth = readTerminalWidth();
    }
}

void onMeterTimer(int) {
    const int savedErrno = errno;
    std::atomic_signal_fence(std::memory_order_acquire);
    takeNewWidth();
    if (canDrawMeter()) {
        drawTransferMeter();
    }
    std::atomic_signal_fence(std::memory_order_release);
    errno = savedErrno;
}

void onWindowResize(int) { widthChanged = 1; }

sigset_t meterSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGWINCH);
    return set;
}

void installHandler(int signal, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, previous);
}

// A timer tick generated after the signals were blocked and before the timer
// was stopped would otherwise reach the previous disposition.
void discardPendingAlarm() {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGALRM) == 1) {
        sigset_t alarmOnly;
        sigemptyset(&alarmOnly);
        sigaddset(&alarmOnly, SIGALRM);
        const timespec noWait{};
        ::sigtimedwait(&alarmOnly, nullptr, &noWait);
    }
}

// The timer that was armed before the meter, less the time the meter ran; one
// that has come due meanwhile fires at once.
itimerval timerToRestore() {
    itimerval timer = meter.previousTimer;
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) {
        return timer;
    }
    const timespec now = monotonicNow();
    int64_t ranMicros = (now.tv_sec - meter.startedAt.tv_sec) * 1000000 +
                        (now.tv_nsec - meter.startedAt.tv_nsec) / 1000;
    int64_t leftMicros =
        timer.it_value.tv_sec * int64_t{1000000} + timer.it_value.tv_usec - ranMicros;
    if (leftMicros < 1) {
        leftMicros = 1;
    }
    timer.it_value.tv_sec = static_cast<time_t>(leftMicros / 1000000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(leftMicros % 1000000);
    return timer;
}

}  // namespace

void beginTransferMeter(const char* label, int64_t bytesExpected,
                        const std::atomic<int64_t>* bytesSent) {
    const sigset_t signals = meterSignals();
    sigset_t callerMask;
    ::sigprocmask(SIG_BLOCK, &signals, &callerMask);
    std::atomic_signal_fence(std::memory_order_seq_cst);

    // Text the tool printed before stays before the meter's line.
    std::fflush(stdout);

    const bool restarting = meter.running;
    if (!restarting) {
        meter.startedAt = monotonicNow();
    }
    meter.label = label;
    meter.counter = bytesSent != nullptr ? bytesSent : &noBytes;
    meter.progress = startMeterProgress(bytesExpected, monotonicNow().tv_sec);
    widthChanged = 0;
    meter.lineWidth = readTerminalWidth();
    if (canDrawMeter()) {
        drawTransferMeter();
    }

    // A restart keeps what was saved when the meter first started.
    installHandler(SIGALRM, onMeterTimer, restarting ? nullptr : &meter.previousAlarm);
    installHandler(SIGWINCH, onWindowResize, restarting ? nullptr : &meter.previousResize);
    itimerval everySecond{};
    everySecond.it_interval.tv_sec = 1;
    everySecond.it_value.tv_sec = 1;
    ::setitimer(ITIMER_REAL, &everySecond, restarting ? nullptr : &meter.previousTimer);
    meter.running = true;

    std::atomic_signal_fence(std::memory_order_seq_cst);
    ::sigprocmask(SIG_SETMASK, &callerMask, nullptr);
}

void endTransferMeter() {
    if (!meter.running) {
        return;
    }
    const sigset_t signals = meterSignals();
    sigset_t callerMask;
    ::sigprocmask(SIG_BLOCK, &signals, &callerMask);
    std::atomic_signal_fence(std::memory_order_seq_cst);

    const itimerval stopped{};
    ::setitimer(ITIMER_REAL, &stopped, nullptr);
    discardPendingAlarm();

    if (canDrawMeter()) {
        takeNewWidth();
        if (meter.progress.bytesShown != meter.progress.bytesExpected) {
            drawTransferMeter();
        }
        writeAll("\n", 1);
    }

    ::sigaction(SIGALRM, &meter.previousAlarm, nullptr);
    ::sigaction(SIGWINCH, &meter.previousResize, nullptr);
    const itimerval previous = timerToRestore();
    ::setitimer(ITIMER_REAL, &previous, nullptr);
    meter.running = false;
    meter.counter = nullptr;
    meter.label = nullptr;

    std::atomic_signal_fence(std::memory_order_seq_cst);
    ::sigprocmask(SIG_SETMASK, &callerMask, nullptr);
}

}  // namespace keldra
