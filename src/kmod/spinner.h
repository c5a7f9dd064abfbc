// The console's activity indicator: a character that turns beside a status
// text while the build service is awaited, then "Complete.".
#pragma once

#include <string>

namespace keldra {

enum class SpinnerPhase { Spinning = 0, CompletionPending = 1, CompletionShown = 2 };

struct SpinnerState {
    std::string text = "Waiting";
    std::string suffix;
    long ticks = 0;
    SpinnerPhase phase = SpinnerPhase::Spinning;
    // When the turning mark was last drawn (monotonic milliseconds), or -1.
    long long lastDrawnMs = -1;
    // The text and suffix last drawn: a change is shown at once.
    std::string drawnText;
    std::string drawnSuffix;
};

// The turning mark is redrawn at most this often.
inline constexpr long long kSpinnerFrameIntervalMs = 100;

// The process-wide indicator.
SpinnerState& spinner();
void resetSpinner();

// What one tick writes: the frames of the turning character (each begins
// with a carriage return, so the last one stays visible), or the completion
// line; empty when the indicator has nothing to show.
std::string spinnerFrames(const SpinnerState& state);

// One tick: unless --silent, writes the frames to standard output when the
// mark was last drawn kSpinnerFrameIntervalMs ago or more (the completion
// line and a changed text always) and moves a pending completion to shown; counts the tick.
void advanceSpinner();

}  // namespace keldra
