// Running host programs joined by pipes (`a | b | c`), each from an argument
// vector and never through a shell, so no argument can change what is run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra {

// A descriptor value that sends a stream to /dev/null.
inline constexpr int kNullDevice = -1;

struct PipelineOptions {
    // Standard input of the first program; /dev/null by default.
    int inputFd = kNullDevice;
    // When set, receives what the last program writes to its standard
    // output, chunk by chunk. Returning false stops the reading: the pipe is
    // closed, so the last program gets EPIPE (or SIGPIPE) on its next write.
    std::function<bool(std::string_view chunk)> outputSink;
    // Without a sink, the last program's standard output goes here.
    int outputFd = kNullDevice;
    // Standard error of every program.
    int errorFd = kNullDevice;
    // The programs' current directory; empty: this process's.
    std::string workingDirectory;
};

struct PipelineStatus {
    bool started = false;
    int exitStatus = -1;  // exit status, or 128 + the signal that ended it
    int waitStatus = 0;   // as waitpid reported it
};

struct PipelineResult {
    // Every program was started. When one could not be, the ones before it
    // were still waited for and `error` says why.
    bool started = false;
    int error = 0;
    // One entry per program, in pipeline order.
    std::vector<PipelineStatus> statuses;
    // The sink refused a chunk (the pipeline was cut short on purpose).
    bool stoppedBySink = false;

    // Everything started, nothing was cut short, and every program exited 0.
    bool succeeded() const;
};

// Runs the programs (each argv[0] a path) with each one's standard output
// feeding the next one's standard input, and waits for all of them.
// SIGPIPE has its default action in the programs even when this process
// ignores it.
PipelineResult runPipeline(const std::vector<std::vector<std::string>>& commands,
                           const PipelineOptions& options);

}  // namespace keldra
