// The process entry: start-up defaults, option parsing, the fixed order of
// operations and the exit status.
#pragma once

namespace keldra {

// Runs the tool; returns the exit status.
int runSetup(int argc, char** argv);

}  // namespace keldra
