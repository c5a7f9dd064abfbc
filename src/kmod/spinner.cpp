#include "kmod/spinner.h"

#include <unistd.h>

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

void advanceSpinner() {
    SpinnerState& state = spinner();
    if (!options().silent) {
        std::string frames = spinnerFrames(state);
        if (!frames.empty()) {
            std::fputs(frames.c_str(), stdout);
            std::fflush(stdout);
        }
        if (state.phase == SpinnerPhase::Spinning) {
            ::usleep(1000);
        } else if (state.phase == SpinnerPhase::CompletionPending) {
            state.phase = SpinnerPhase::CompletionShown;
        }
    }
    ++state.ticks;
}

}  // namespace keldra
