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
};

// The process-wide indicator.
SpinnerState& spinner();
void resetSpinner();

// What one tick writes: the frames of the turning character (each begins
// with a carriage return, so the last one stays visible), or the completion
// line; empty when the indicator has nothing to show.
std::string spinnerFrames(const SpinnerState& state);

// One tick: writes the frames to standard output unless --silent, moves a
// pending completion to shown, and counts the tick.
void advanceSpinner();

}  // namespace keldra
