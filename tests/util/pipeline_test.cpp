// Programs joined by pipes, each from an argument vector.
#include "util/pipeline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "util/temp_files.h"

namespace keldra {
namespace {

// Runs the pipeline with a sink that keeps everything.
std::pair<PipelineResult, std::string> collect(
    const std::vector<std::vector<std::string>>& commands, PipelineOptions options = {}) {
    std::string out;
    // Returning true lets the pipeline keep reading; the refusing-sink test below shows what a
    // false return does.
    options.outputSink = [&out](std::string_view chunk) {
        out.append(chunk);
        return true;
    };
    PipelineResult result = runPipeline(commands, options);
    return {result, out};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// waitpid on -1 with WNOHANG fails with ECHILD only when the process has no child at all, running
// or unreaped, so true means every stage was waited for.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(Pipeline, DataFlowsThroughEveryStageAsArgumentsSayIt) {
    const std::string hostile = "$(touch /tmp/pipeline-test-owned); `id` * 'q\" \\";
    // printf writes three lines: the hostile text, "b" and "a"; sort orders them and tr
    // upper-cases them, and the expected output puts the hostile line first.
    auto [result, out] = collect({{"/usr/bin/printf", "%s\\nb\\na\\n", hostile},
                                  {"/usr/bin/sort"},
                                  {"/usr/bin/tr", "a-z", "A-Z"}});
    EXPECT_TRUE(result.succeeded());
    ASSERT_EQ(result.statuses.size(), 3u);
    EXPECT_EQ(out, "$(TOUCH /TMP/PIPELINE-TEST-OWNED); `ID` * 'Q\" \\\nA\nB\n");
    // The file the command substitution would create must be absent, so no stage handed the
    // arguments to a shell.
    EXPECT_NE(::access("/tmp/pipeline-test-owned", F_OK), 0);

    // Much more than a pipe holds, through three processes, without a stall.
    size_t total = 0;
    PipelineOptions counting;
    counting.outputSink = [&total](std::string_view chunk) {
        total += chunk.size();
        return true;
    };
    // 20000000 zero bytes are compressed and expanded again between processes; the count matches
    // only if each pipe keeps being drained while the other stages still write.
    PipelineResult big = runPipeline({{"/usr/bin/head", "-c", "20000000", "/dev/zero"},
                                      {"/usr/bin/gzip", "-1"},
                                      {"/usr/bin/gzip", "-dc"}},
                                     counting);
    EXPECT_TRUE(big.succeeded());
    EXPECT_EQ(total, 20000000u);
    EXPECT_TRUE(noChildLeft());
}

TEST(Pipeline, EachStageReportsItsOwnStatus) {
    // The middle stage passes the first stage's output on and then signals itself, so it dies by a
    // signal while the last stage still exits 0 with the text.
    auto [result, out] = collect({{"/bin/sh", "-c", "echo x; exit 3"},
                                  {"/bin/sh", "-c", "cat; kill -TERM $$"},
                                  {"/usr/bin/cat"}});
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.succeeded());
    ASSERT_EQ(result.statuses.size(), 3u);
    EXPECT_EQ(result.statuses[0].exitStatus, 3);
    // exitStatus for a killed stage is 128 plus the signal number, while waitStatus keeps the raw
    // value from wait.
    EXPECT_EQ(result.statuses[1].exitStatus, 128 + SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(result.statuses[1].waitStatus));
    EXPECT_EQ(result.statuses[2].exitStatus, 0);
    EXPECT_EQ(out, "x\n");
}

TEST(Pipeline, RefusingSinkCutsAnEndlessWriterEvenWhenSigpipeIsIgnored) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // An ignored SIGPIPE is inherited across exec, yet the expected 128 + SIGPIPE status shows the
    // stage still ends by that signal.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    PipelineOptions options;
    size_t seen = 0;
    options.outputSink = [&seen](std::string_view chunk) {
        seen += chunk.size();
        // yes never ends on its own, so refusing the first chunk is the only thing that ends this
        // run.
        return false;
    };
    PipelineResult result = runPipeline({{"/usr/bin/yes"}}, options);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_TRUE(result.stoppedBySink);
    EXPECT_FALSE(result.succeeded());
    EXPECT_GT(seen, 0u);
    ASSERT_EQ(result.statuses.size(), 1u);
    EXPECT_EQ(result.statuses[0].exitStatus, 128 + SIGPIPE);
}

TEST(Pipeline, StreamsGoToTheGivenDescriptors) {
    TemporaryFile input("/tmp/pipeline-test-XXXXXX");
    TemporaryFile output("/tmp/pipeline-test-XXXXXX");
    ASSERT_TRUE(input.valid() && output.valid());
    // 12 is the length of "from a file\n"; the rewind lets the stage read from the start, since
    // the stage reads from that same open file and its offset.
    ASSERT_EQ(::write(input.fd(), "from a file\n", 12), 12);
    ASSERT_EQ(::lseek(input.fd(), 0, SEEK_SET), 0);
    PipelineOptions options;
    options.inputFd = input.fd();
    options.outputFd = output.fd();
    // Output and errors share one descriptor and offset, so the file holds both streams in the
    // order the shell wrote them.
    options.errorFd = output.fd();
    PipelineResult result =
        runPipeline({{"/bin/sh", "-c", "cat; echo err >&2; echo out"}}, options);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(readFile(output.path()), "from a file\nerr\nout\n");

    // The caller's own standard output as the error stream: errors reach it
    // and not the sink, though the child's standard output is replaced.
    ::testing::internal::CaptureStdout();
    PipelineOptions swapped;
    // errorFd names the test's descriptor 1, which gtest is capturing, while the child's own
    // descriptor 1 is the sink pipe; the checks show errors reached the former.
    swapped.errorFd = STDOUT_FILENO;
    auto [swappedResult, out] = collect({{"/bin/sh", "-c", "echo out; echo err >&2"}}, swapped);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(swappedResult.succeeded());
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(printed, "err\n");

    // Without a sink or descriptors, output and errors are dropped and the
    // input is empty.
    ::testing::internal::CaptureStdout();
    // cat ends at once because its input is empty, and neither stream reaches the captured
    // standard output.
    PipelineResult quiet = runPipeline({{"/bin/sh", "-c", "cat; echo dropped; echo gone >&2"}}, {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(quiet.succeeded());
}

TEST(Pipeline, WorkingDirectory) {
    TemporaryDirectory dir("/tmp/pipeline-test.XXXXXX");
    ASSERT_TRUE(dir.valid());
    PipelineOptions options;
    options.workingDirectory = dir.path();
    auto [result, out] = collect({{"/bin/pwd"}}, options);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(out, dir.path() + "\n");

    options.workingDirectory = dir.path() + "/missing";
    auto [missing, nothing] = collect({{"/bin/pwd"}}, options);
    // A working directory that cannot be entered counts as a start failure, with ENOENT in error.
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error, ENOENT);
}

TEST(Pipeline, StartFailuresAreReportedAndNothingIsLeftRunning) {
    // The first stage starts before the second fails to exec, so there is still one status per
    // stage, and noChildLeft confirms the started one was reaped.
    auto [result, out] = collect({{"/bin/sh", "-c", "echo hi"}, {"/nonexistent/program"}});
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.error, ENOENT);
    ASSERT_EQ(result.statuses.size(), 2u);
    EXPECT_TRUE(result.statuses[0].started);
    EXPECT_FALSE(result.statuses[1].started);
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(noChildLeft());

    // An empty command list and a stage with an empty argument vector are both refused with
    // EINVAL, and nothing is left running.
    EXPECT_EQ(runPipeline({}, {}).error, EINVAL);
    EXPECT_EQ(runPipeline({{"/bin/true"}, {}}, {}).error, EINVAL);
    EXPECT_TRUE(noChildLeft());
}

}  // namespace
}  // namespace keldra
