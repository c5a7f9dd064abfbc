// The transfer meter's line: a label, the percentage done, the amount sent, a
// smoothed rate and the time left (or taken), composed for a terminal width.
// Everything here may run inside a signal handler: no allocation, no stdio,
// no locale; text goes into caller-provided buffers and is cut to fit, as
// snprintf would cut it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keldra {

// Terminal width used when the terminal reports none.
inline constexpr int kMeterDefaultColumns = 80;
// Widest line drawn, in columns.
inline constexpr int kMeterWidestLine = 512;
// A line buffer: the widest line and a terminator.
inline constexpr size_t kMeterLineBufferSize = kMeterWidestLine + 1;
// Draws without new bytes adding up to this many seconds show a stall.
inline constexpr int64_t kMeterStallSeconds = 5;

// "%4lld%c%s": the count in bytes, or in K/M/G/T (rounded, 1024 each) once it
// reaches 10000 of a unit, never past T; then "B" after a unit letter, or a
// blank. Writes at most size - 1 characters and a terminator; returns the
// number of characters written.
size_t formatByteCount(char* buffer, size_t size, int64_t bytes);

// "%3lld.%1lld%c%s": a rate with one decimal, at least in K, scaled while it
// reaches 1000 of a unit, never past T; then "B". Rates beyond 1/100 of the
// 64-bit range are shown as that limit. Cut like formatByteCount.
size_t formatByteRate(char* buffer, size_t size, int64_t bytesPerSecond);

// The line width for a terminal of `columns` columns: the columns (80 when
// 0 or less, at most 512) plus 1. A line is one byte shorter than this.
int meterLineWidth(int columns);

// What one line shows.
struct MeterReading {
    int64_t bytesShown = 0;
    int64_t bytesExpected = 0;
    int32_t smoothedRate = 0;  // bytes per second
    int64_t secondsIdle = 0;   // time without progress
    // Seconds since the previous line while bytes remain; the whole
    // transfer's time once the count has reached the total.
    int64_t secondsPassed = 0;
};

// Composes the line for `lineWidth` (a meterLineWidth value; clamped to
// 1..513) into `line` and returns the number of bytes to write, always
// lineWidth - 1. The label (none when null) fills a field of lineWidth - 35
// characters that starts with a carriage return; narrower terminals get
// neither. The remaining 34 characters: percentage, amount, rate per second
// and time (stall, unknown ETA, ETA, or elapsed time once complete).
size_t composeMeterLine(char (&line)[kMeterLineBufferSize], const char* label, int lineWidth,
                        const MeterReading& reading);

// The meter's record between lines; times are whole seconds.
struct MeterProgress {
    int64_t startedAt = 0;
    int64_t drawnAt = 0;
    int64_t bytesExpected = 0;
    int64_t bytesShown = 0;
    int64_t secondsIdle = 0;
    int32_t smoothedRate = 0;
};

// A record for a transfer of `bytesExpected` bytes starting at `now`.
MeterProgress startMeterProgress(int64_t bytesExpected, int64_t now);

// Takes the byte counter's value at `now` into the record (new bytes, the
// smoothed rate, the idle time; once the total is reached, the average rate
// over the whole transfer) and returns what the line drawn now shows.
MeterReading advanceMeterProgress(MeterProgress& progress, int64_t counter, int64_t now);

}  // namespace keldra
