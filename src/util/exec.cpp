/*
 * Runs one program as a one-stage pipeline and copies the outcome into an ExecResult; with capture
 * on, a sink that never refuses appends every chunk to the output.
 */
#include "util/exec.h"

#include <unistd.h>

#include <cerrno>

#include "util/pipeline.h"

namespace keldra {

ExecResult runProgram(const std::vector<std::string>& argv, const ExecOptions& options) {
    ExecResult result;
    if (argv.empty()) {
        result.error = EINVAL;
        return result;
    }
    PipelineOptions settings;
    if (options.captureOutput) {
        settings.outputSink = [&result](std::string_view chunk) {
            result.output.append(chunk);
            return true;
        };
    } else {
        settings.outputFd = STDOUT_FILENO;
    }
    settings.errorFd = options.discardErrors ? kNullDevice : STDERR_FILENO;
    PipelineResult run = runPipeline({argv}, settings);
    result.started = run.started;
    result.error = run.error;
    // The one entry exists even when starting failed, and then keeps exitStatus -1, so status
    // stays -1.
    if (!run.statuses.empty()) {
        result.status = run.statuses.front().exitStatus;
    }
    return result;
}

}  // namespace keldra
