// Running a host program from an argument vector, never through a shell, so
// no argument can change what is run.
#pragma once

#include <string>
#include <vector>

namespace keldra {

struct ExecOptions {
    // Standard output is captured; otherwise it is the caller's.
    bool captureOutput = true;
    // Standard error goes to /dev/null; otherwise it is the caller's.
    bool discardErrors = false;
};

struct ExecResult {
    bool started = false;  // false: the program could not be started (see error)
    int error = 0;         // errno when it could not be started
    int status = -1;       // exit status, or 128 + the signal that ended it
    std::string output;    // what it wrote to standard output, when captured
};

// Runs argv[0] (a path) with the arguments that follow and waits for it.
// Standard input is /dev/null.
ExecResult runProgram(const std::vector<std::string>& argv, const ExecOptions& options = {});

}  // namespace keldra
