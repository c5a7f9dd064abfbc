#include "kmod/transfer_meter_line.h"

#include <cstdint>
#include <limits>

namespace keldra {
namespace {

// Unit letters by index: none, kilo, mega, giga, tera.
constexpr char kUnits[] = " KMGT";
constexpr int kLastUnit = 4;
// Weight of the previous smoothed rate against the current speed.
constexpr double kRateWeight = 0.9;
// Columns taken by everything right of the label field.
constexpr int kFieldsWidth = 35;

// Appends text to a character buffer without passing its limit; what does not
// fit is dropped, the way snprintf cuts its output.
class LineBuilder {
public:
    LineBuilder(char* buffer, size_t limit) : buffer_(buffer), limit_(limit) {}

    void put(char c) {
        if (length_ < limit_) {
            buffer_[length_++] = c;
        }
    }

    void put(const char* text) {
        for (; *text != '\0' && length_ < limit_; ++text) {
            buffer_[length_++] = *text;
        }
    }

    // A decimal number as "%*lld" (blanks before) or "%0*lld" (zeros after
    // the sign) would print it.
    void putNumber(int64_t value, int width, bool zeroPad) {
        uint64_t magnitude =
            value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        int padding = width - count - (value < 0 ? 1 : 0);
        if (!zeroPad) {
            for (; padding > 0; --padding) {
                put(' ');
            }
        }
        if (value < 0) {
            put('-');
        }
        for (; padding > 0; --padding) {
            put('0');
        }
        while (count > 0) {
            put(digits[--count]);
        }
    }

    size_t length() const { return length_; }

private:
    char* buffer_;
    size_t limit_;
    size_t length_ = 0;
};

// (value + 512) / 1024 in integer arithmetic, without overflowing near the
// top of the range.
int64_t scaleDown(int64_t value) {
    if (value >= 0) {
        return value / 1024 + (value % 1024 >= 512 ? 1 : 0);
    }
    return (value + 512) / 1024;
}

void putByteCount(LineBuilder& out, int64_t bytes) {
    int unit = 0;
    while (bytes >= 10000 && unit < kLastUnit) {
        bytes = scaleDown(bytes);
        ++unit;
    }
    out.putNumber(bytes, 4, false);
    out.put(kUnits[unit]);
    out.put(unit > 0 ? 'B' : ' ');
}

void putByteRate(LineBuilder& out, int64_t bytesPerSecond) {
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 100;
    int64_t value = bytesPerSecond > kLimit    ? kLimit * 100
                    : bytesPerSecond < -kLimit ? -kLimit * 100
                                               : bytesPerSecond * 100;
    int unit = 0;
    while (value >= 100000 && unit < kLastUnit) {
        value = scaleDown(value);
        ++unit;
    }
    if (unit == 0) {
        value = scaleDown(value);
        unit = 1;
    }
    out.putNumber((value + 5) / 100, 3, false);
    out.put('.');
    out.putNumber(((value + 5) / 10) % 10, 1, false);
    out.put(kUnits[unit]);
    out.put('B');
}

size_t endText(char* buffer, const LineBuilder& out) {
    buffer[out.length()] = '\0';
    return out.length();
}

int32_t toInt32(double value) {
    if (value >= 2147483647.0) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= -2147483648.0) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

int32_t toInt32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// Share of the total in whole percent, computed in single precision.
int64_t percentDone(int64_t shown, int64_t expected) {
    if (expected == 0) {
        return 100;
    }
    float share = static_cast<float>(shown) / static_cast<float>(expected) * 100.0f;
    if (share >= 9.2e18f) {
        return std::numeric_limits<int64_t>::max();
    }
    if (share <= -9.2e18f) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(share);
}

// Differences of byte counts wrap instead of overflowing.
int64_t minus(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

void putTimeField(LineBuilder& out, const MeterReading& reading) {
    int64_t remaining = minus(reading.bytesExpected, reading.bytesShown);
    if (reading.secondsIdle >= kMeterStallSeconds) {
        out.put("- stalled -");
        return;
    }
    if (reading.smoothedRate == 0 && remaining != 0) {
        out.put("  --:-- ETA");
        return;
    }
    int64_t seconds = remaining > 0 ? remaining / reading.smoothedRate : reading.secondsPassed;
    int64_t hours = seconds / 3600;
    seconds -= hours * 3600;
    int64_t minutes = seconds / 60;
    seconds -= minutes * 60;
    if (hours != 0) {
        out.putNumber(hours, 1, false);
        out.put(':');
        out.putNumber(minutes, 2, true);
        out.put(':');
        out.putNumber(seconds, 2, true);
    } else {
        out.put("  ");
        out.putNumber(minutes, 2, true);
        out.put(':');
        out.putNumber(seconds, 2, true);
    }
    out.put(remaining > 0 ? " ETA" : "    ");
}

}  // namespace

size_t formatByteCount(char* buffer, size_t size, int64_t bytes) {
    if (size == 0) {
        return 0;
    }
    LineBuilder out(buffer, size - 1);
    putByteCount(out, bytes);
    return endText(buffer, out);
}

size_t formatByteRate(char* buffer, size_t size, int64_t bytesPerSecond) {
    if (size == 0) {
        return 0;
    }
    LineBuilder out(buffer, size - 1);
    putByteRate(out, bytesPerSecond);
    return endText(buffer, out);
}

int meterLineWidth(int columns) {
    if (columns <= 0) {
        columns = kMeterDefaultColumns;
    }
    if (columns > kMeterWidestLine) {
        columns = kMeterWidestLine;
    }
    return columns + 1;
}

size_t composeMeterLine(char (&line)[kMeterLineBufferSize], const char* label, int lineWidth,
                        const MeterReading& reading) {
    if (lineWidth < 1) {
        lineWidth = 1;
    }
    if (lineWidth > kMeterWidestLine + 1) {
        lineWidth = kMeterWidestLine + 1;
    }
    const size_t lineLength = static_cast<size_t>(lineWidth - 1);
    LineBuilder out(line, lineLength);

    // The label field: a carriage return, the label cut to the field, blanks.
    const int fieldWidth = lineWidth - kFieldsWidth;
    if (fieldWidth > 0) {
        const size_t field = static_cast<size_t>(fieldWidth);
        out.put('\r');
        for (const char* c = label != nullptr ? label : ""; *c != '\0' && out.length() < field;
             ++c) {
            out.put(*c);
        }
        while (out.length() < field) {
            out.put(' ');
        }
    }

    out.put(' ');
    out.putNumber(percentDone(reading.bytesShown, reading.bytesExpected), 3, false);
    out.put("% ");
    putByteCount(out, reading.bytesShown);
    out.put(' ');
    putByteRate(out, reading.smoothedRate);
    out.put("/s ");
    putTimeField(out, reading);

    // The pieces fill the line in every ordinary case; blanks make sure the
    // bytes written never include stale buffer contents.
    while (out.length() < lineLength) {
        out.put(' ');
    }
    line[lineLength] = '\0';
    return lineLength;
}

MeterProgress startMeterProgress(int64_t bytesExpected, int64_t now) {
    MeterProgress progress;
    progress.startedAt = now;
    progress.drawnAt = now;
    progress.bytesExpected = bytesExpected;
    return progress;
}

MeterReading advanceMeterProgress(MeterProgress& progress, int64_t counter, int64_t now) {
    int64_t newBytes = minus(counter, progress.bytesShown);
    progress.bytesShown = counter;
    const int64_t remaining = minus(progress.bytesExpected, progress.bytesShown);

    int64_t secondsPassed = 0;
    if (remaining > 0) {
        secondsPassed = now - progress.drawnAt;
    } else {
        // Complete: the rate shown from now on is the whole transfer's average.
        secondsPassed = now - progress.startedAt;
        newBytes = progress.bytesExpected;
        progress.smoothedRate = 0;
    }

    const int32_t speed =
        secondsPassed != 0
            ? toInt32(static_cast<double>(newBytes) / static_cast<double>(secondsPassed))
            : toInt32(newBytes);
    if (progress.smoothedRate != 0) {
        progress.smoothedRate =
            toInt32(progress.smoothedRate * kRateWeight + speed * (1.0 - kRateWeight));
    } else {
        progress.smoothedRate = speed;
    }

    if (newBytes == 0) {
        progress.secondsIdle += secondsPassed;
    } else {
        progress.secondsIdle = 0;
    }
    progress.drawnAt = now;

    MeterReading reading;
    reading.bytesShown = progress.bytesShown;
    reading.bytesExpected = progress.bytesExpected;
    reading.smoothedRate = progress.smoothedRate;
    reading.secondsIdle = progress.secondsIdle;
    reading.secondsPassed = secondsPassed;
    return reading;
}

}  // namespace keldra
