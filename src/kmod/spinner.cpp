#include "kmod/spinner.h"

#include <time.h>

#include <cstdio>

#include "core/setup_options.h"

namespace keldra {
namespace {

std::string frame(const SpinnerState& state, char turn) {
    char line[512];
    std::snprintf(line, sizeof line, "\r%-30s%c%10s", state.text.c_str(), turn,
                  state.suffix.c_str());
    return line;
}

}  // namespace

SpinnerState& spinner() {
    static SpinnerState state;
    return state;
}

void resetSpinner() { spinner() = SpinnerState{}; }

std::string spinnerFrames(const SpinnerState& state) {
    if (state.phase == SpinnerPhase::Spinning) {
        std::string frames = frame(state, '|');
        if (state.ticks % 2 == 0) {
            frames += frame(state, '/');
        }
        if (state.ticks % 3 == 0) {
            frames += frame(state, '-');
        }
        if (state.ticks % 4 == 0) {
            frames += frame(state, '\\');
        }
        return frames;
    }
    if (state.phase == SpinnerPhase::CompletionPending) {
        char line[64];
        std::snprintf(line, sizeof line, "\r%-40s", "Complete.");
        return line;
    }
    return {};
}

namespace {

long long monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void advanceSpinner() {
    SpinnerState& state = spinner();
    if (!options().silent) {
        // A tick comes before every read of a reply, thousands of times for
        // a large module: the turning mark is drawn at most every
        // kSpinnerFrameInterval so that drawing never slows the transfer.
        // The completion line and a new status text are always drawn.
        long long now = monotonicMilliseconds();
        bool due = state.phase != SpinnerPhase::Spinning || state.lastDrawnMs < 0 ||
                   now - state.lastDrawnMs >= kSpinnerFrameIntervalMs ||
                   state.text != state.drawnText || state.suffix != state.drawnSuffix;
        std::string frames = due ? spinnerFrames(state) : std::string();
        if (!frames.empty()) {
            std::fputs(frames.c_str(), stdout);
            std::fflush(stdout);
            state.lastDrawnMs = now;
            state.drawnText = state.text;
            state.drawnSuffix = state.suffix;
        }
        if (state.phase == SpinnerPhase::CompletionPending) {
            state.phase = SpinnerPhase::CompletionShown;
        }
    }
    ++state.ticks;
}

}  // namespace keldra
