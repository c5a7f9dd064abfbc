// The module tests' own helpers, where a fault would hide a fault of the
// tool: the indicator is taken out only where it was drawn exactly, and the
// kernel layout is the one the tool will find.
#include <gtest/gtest.h>

#include "module_host.h"
#include "module_output.h"
#include "sandbox.h"

namespace {

using e2e::Sandbox;

TEST(ModuleHarness, IndicatorFramesAreTakenOutExactly) {
    const std::string waiting = "\rWaiting                       |          ";
    const std::string longText = "\rUnpacking the kernel headers package/          ";
    const std::string complete = "\rComplete.                               ";
    e2e::Console console = e2e::readConsole("Checking for binary module\n" + waiting + waiting +
                                            "\n" + longText + complete + "\nSaving\n");
    EXPECT_EQ(console.text, "Checking for binary module\n\n\nSaving\n");
    EXPECT_EQ(console.statuses, (std::vector<std::string>{"Waiting", "Waiting",
                                                          "Unpacking the kernel headers package"}));
    EXPECT_EQ(console.completions, 1);

    // Anything drawn otherwise stays in the text, so a test comparing it
    // sees the difference.
    const std::string nearMisses[] = {
        "\rWaiting                      |          ",   // 29 columns of text
        "\rWaiting                       |         x",  // 9 spaces after the mark
        "\rWaiting                       *          ",  // no turning mark
        "\rComplete.                              ",    // 39 columns
        "\rWaiting       \n                |          ",
    };
    for (const std::string& drawn : nearMisses) {
        SCOPED_TRACE(drawn);
        EXPECT_EQ(e2e::readConsole(drawn).text, drawn);
    }
}

TEST(ModuleHarness, KernelLayoutIsWhatTheToolWillRead) {
    e2e::inSandbox([](Sandbox& sb) {
        e2e::KernelLayout kernel = e2e::layKernel(sb, e2e::ModulesDep::Relative);
        EXPECT_EQ(sb.read("/proc/version"), std::string(e2e::kProcVersionLine) + "\n");
        EXPECT_TRUE(sb.read(kernel.depPath).starts_with("extra/keldra_sample.ko:\n"));
        // modinfo prints the vermagic with a trailing space, and the module
        // fingerprint covers it.
        EXPECT_TRUE(kernel.vermagic.ends_with("modversions ")) << "[" << kernel.vermagic << "]";
    });
}

}  // namespace
