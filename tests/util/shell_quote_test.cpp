// Argument vectors written as shell text for traces.
#include "util/shell_quote.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/exec.h"

namespace keldra {
namespace {

TEST(ShellQuote, EveryWordMeansItselfToAShell) {
    const std::vector<std::string> words = {
        "",
        "plain",
        "/usr/bin/tar",
        "a b",
        "it's",
        "'",
        "''",
        "$(touch /tmp/sq-owned)",
        "`id`",
        "a\nb",
        "*",
        "~",
        "-n",
        "a=b",
        "\\",
        "\"double\"",
        "x;y",
        "$HOME",
        "!event",
        "#not a comment",
        "tab\there",
        "{a,b}",
    };
    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        ExecResult run = runProgram({"/bin/sh", "-c", "printf '%s|' " + shellQuote(word)});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, word + "|");
    }
    // A whole vector: an assignment-like first word is still a command word.
    ExecResult vector = runProgram(
        {"/bin/sh", "-c", shellCommandText({"/usr/bin/printf", "%s|", "a=b", "", "c d"})});
    EXPECT_EQ(vector.output, "a=b||c d|");
    EXPECT_NE(::access("/tmp/sq-owned", F_OK), 0);
    // Words without special characters stay readable.
    EXPECT_EQ(shellCommandText({"/usr/bin/igzip", "-3", "-c"}), "/usr/bin/igzip -3 -c");
}

}  // namespace
}  // namespace keldra
