// The transfer meter: one self-overwriting line on the terminal while a body
// is sent. A one-second interval timer redraws it from its signal handler, so
// the sending code only keeps a byte counter current. Nothing is drawn when
// standard output is not the terminal's foreground (a file, a pipe, a
// background job).
#pragma once

#include <atomic>
#include <cstdint>

namespace keldra {

// The timer's handler reads the counter; that is safe only when the atomic
// needs no lock.
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Starts the meter for a transfer of `bytesExpected` bytes whose progress is
// `*bytesSent`. Draws the first line at once (when it can draw), then installs
// the SIGALRM and SIGWINCH handlers (system calls they interrupt are
// restarted) and arms a one-second interval timer. `label` and `bytesSent`
// must stay alive until endTransferMeter. Calling it again while the meter
// runs starts the meter afresh.
void beginTransferMeter(const char* label, int64_t bytesExpected,
                        const std::atomic<int64_t>* bytesSent);

// Stops the timer; when it can draw, draws a last line if the one shown last
// did not show the whole total, and ends the line with a newline. Puts back
// the SIGALRM and SIGWINCH dispositions and the interval timer that were
// there before beginTransferMeter. Does nothing when the meter is not running.
void endTransferMeter();

}  // namespace keldra
