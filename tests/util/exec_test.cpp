// Running host programs from an argument vector.
#include "util/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace keldra {
namespace {

TEST(Exec, ArgumentsReachTheProgramAsTheyAre) {
    // Shell syntax in an argument is data: nothing is expanded or run.
    const std::string hostile = "$(touch /tmp/exec-test-owned); `id` * ; rm -rf / \"'";
    ExecResult run = runProgram({"/bin/echo", "-n", hostile, "second"});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, hostile + " second");
    EXPECT_NE(::access("/tmp/exec-test-owned", F_OK), 0);
}

TEST(Exec, StatusesAndStreams) {
    ExecResult failed =
        runProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"}, ExecOptions{true, true});
    ASSERT_TRUE(failed.started);
    EXPECT_EQ(failed.status, 7);
    EXPECT_EQ(failed.output, "out\n");

    ExecResult killed = runProgram({"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed.status, 128 + SIGTERM);

    // Standard input is empty, never the caller's.
    ExecResult input = runProgram({"/bin/cat"});
    EXPECT_EQ(input.status, 0);
    EXPECT_EQ(input.output, "");

    // Large output does not block the program on a full pipe.
    ExecResult large = runProgram({"/usr/bin/head", "-c", "1000000", "/dev/zero"});
    EXPECT_EQ(large.output.size(), 1000000u);
}

TEST(Exec, AMissingProgramIsNotStarted) {
    ExecResult run = runProgram({"/nonexistent/program", "x"});
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.error, ENOENT);
    EXPECT_FALSE(runProgram({}).started);
}

}  // namespace
}  // namespace keldra
