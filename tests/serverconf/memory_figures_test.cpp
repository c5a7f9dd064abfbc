// The memory ceiling's figures: value parsing, /proc/meminfo, the ceiling
// table and the rewrite of the maxmemory line.
#include "serverconf/memory_figures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "serverconf/memory_ceiling.h"

namespace keldra {
namespace {

// parseMemoryValue gives this value when the amount in bytes would not fit in 64 bits.
constexpr uint64_t kTooLarge = std::numeric_limits<uint64_t>::max();

TEST(ParseMemoryValue, ConvertsByTheStrongestUnitLetter) {
    struct Case {
        const char* text;
        uint64_t megabytes;
    };
    // The unit is set by the strongest letter found anywhere in the text, g over m over k. So
    // "1536kmg" counts as gigabytes, 1536 * 1024 MB, and "1gm" as 1 GB. Results are truncated to
    // whole megabytes: "512k" gives 0, and "mb1g" gives 0 as well.
    for (const Case& c :
         {Case{"256m", 256}, Case{"256M", 256}, Case{"1g", 1024}, Case{"1G", 1024},
          Case{"1048576k", 1024}, Case{"1048576K", 1024}, Case{" +2g", 2048}, Case{"2049m", 2049},
          Case{"1gm", 1024}, Case{"mb1g", 0}, Case{"512k", 0}, Case{"1536kmg", 1536 * 1024},
          // The largest amount whose byte count fits 64 bits.
          Case{"17179869183g", 17179869183ull * 1024}}) {
        // Stdout is captured only to keep any printed message out of the test log; it is thrown
        // away here.
        testing::internal::CaptureStdout();
        uint64_t got = parseMemoryValue(c.text);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.megabytes) << c.text;
    }
}

TEST(ParseMemoryValue, RefusesMissingUnitsAndZeroAmounts) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each failure gives 0, and the printed message tells a missing unit apart from an amount that
    // is fractional, zero or not a number.
    for (const Case& c :
         {Case{"512",
               "No units for memory allocation specified. Please specify memory in g/m/k \n"},
          Case{"", "No units for memory allocation specified. Please specify memory in g/m/k \n"},
          Case{"0.25g", "Conversion error"}, Case{"0m", "Conversion error"},
          Case{"abcg", "Conversion error"}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(parseMemoryValue(c.text), 0u) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.text;
    }
}

TEST(ParseMemoryValue, AmountsBeyondSixtyFourBitsAreTooLargeInsteadOfWrapping) {
    // 2^34 gigabytes is 2^64 bytes, which would wrap to 0; a negative
    // number is a huge unsigned amount.
    for (const char* text :
         {"17179869184g", "99999999999999999999999m", "-1g", "-1k", "18014398509481984k"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(parseMemoryValue(text), kTooLarge) << text;
        // An overflowing amount prints nothing, unlike the other failures.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << text;
    }
}

TEST(MemTotalMb, ReadsTheLastMemTotalLineInMegabytes) {
    // The kB figure is divided by 1024 and truncated, so 2047 kB gives 1 MB.
    EXPECT_EQ(memTotalMb("MemTotal:        4194304 kB\nMemFree:         1000 kB\n"), 4096u);
    EXPECT_EQ(memTotalMb("MemFree: 1 kB\nMemTotal: 2047 kB\n"), 1u);
    // When MemTotal appears twice, the last line wins.
    EXPECT_EQ(memTotalMb("MemTotal: 1048576 kB\nMemTotal: 2097152 kB"), 2048u);
    // A line counts only if it starts at its first column with "MemTotal:". Text that doesn't
    // match, or a negative figure, gives 0.
    EXPECT_EQ(memTotalMb("MemTotal 4194304 kB\nMemFree: 1 kB\n"), 0u) << "needs its ':'";
    EXPECT_EQ(memTotalMb(" MemTotal: 4194304 kB\n"), 0u);
    EXPECT_EQ(memTotalMb(""), 0u);
    EXPECT_EQ(memTotalMb("MemTotal: -5 kB\n"), 0u);
}

TEST(MemoryCeilingMb, FollowsTheTableForEachMachineKind) {
    struct Case {
        uint64_t systemMb;
        const char* machine;
        uint64_t ceiling;
    };
    // For 64-bit machine names ("x86_64", "64", "AMD64", "x64", matched case-sensitively) the
    // ceiling is half of memory with a floor of 256: 4096 gives 2048. Any other name, including
    // "X86_64" and "", also halves with a floor of 256 but is capped at 1024: 1536 gives 768, 4096
    // gives 1024.
    for (const Case& c :
         {Case{0, "x86_64", 256}, Case{512, "x86_64", 256}, Case{513, "x86_64", 256},
          Case{4096, "x86_64", 2048}, Case{4096, "64", 2048}, Case{4096, "AMD64", 2048},
          Case{4096, "x64", 2048}, Case{65536, "x86_64", 32768}, Case{512, "i686", 256},
          Case{1536, "i686", 768}, Case{2048, "i686", 1024}, Case{2049, "i686", 1024},
          Case{4096, "i686", 1024}, Case{4096, "aarch64", 1024}, Case{4096, "X86_64", 1024},
          Case{4096, "", 1024}}) {
        EXPECT_EQ(memoryCeilingMb(c.systemMb, c.machine), c.ceiling)
            << c.systemMb << " MB on " << c.machine;
    }
}

TEST(WithMaxMemory, ReplacesEveryPlainMaxMemoryLineOnly) {
    std::string conf =
        "#maxmemory=128\n"
        "compute.maxmemory=64\n"
        "maxmemory=512\n"
        "name=server\n"
        "  maxmemory = 1g # old\n"
        "java.maxmemory=2g\n"
        "last=1";
    // Only lines that begin exactly with "maxmemory=" are replaced, and every such line is.
    // Commented, prefixed or indented lines are left as they are.
    EXPECT_EQ(withMaxMemory(conf, 2048),
              "#maxmemory=128\n"
              "compute.maxmemory=64\n"
              "maxmemory=2048\n"
              "name=server\n"
              "  maxmemory = 1g # old\n"
              "maxmemory=2048\n"
              "last=1");
}

TEST(WithMaxMemory, NoQualifyingLineGivesNothing) {
    // nullopt means no line qualified, so there is nothing to rewrite.
    EXPECT_EQ(withMaxMemory("", 512), std::nullopt);
    EXPECT_EQ(withMaxMemory("# maxmemory=512\ncompute.maxmemory=1\n", 512), std::nullopt);
}

TEST(WithMaxMemory, AFinalLineWithoutNewlineIsReplacedOnce) {
    // The replacement always ends in a newline, even when the old final line had none.
    EXPECT_EQ(withMaxMemory("a=1\nmaxmemory=512", 1024), "a=1\nmaxmemory=1024\n");
}

// The parts to write are stretches of the old text, unchanged and in place,
// and the setting line itself: nothing of a large file is copied.
TEST(MaxMemoryParts, StretchesOfTheOldTextAroundEachSetting) {
    const std::string conf = "a=1\nb=2\nmaxmemory=512\nc=3\nmaxmemory=64\n";
    const std::string setting = maxMemorySetting(1024);
    EXPECT_EQ(setting, "maxmemory=1024\n");
    // The views point into conf and setting, so both strings must outlive the parts.
    std::vector<std::string_view> parts = maxMemoryParts(conf, setting);
    ASSERT_EQ(parts, (std::vector<std::string_view>{"a=1\nb=2\n", setting, "c=3\n", setting}));
    EXPECT_EQ(parts[0].data(), conf.data());
    EXPECT_EQ(parts[2].data(), conf.data() + conf.find("c=3"));
    EXPECT_EQ(parts[1].data(), setting.data());
    // A file that is only the setting line gives just the setting, with no empty stretches; a file
    // without one gives no parts at all.
    EXPECT_EQ(maxMemoryParts("maxmemory=1\n", setting), std::vector<std::string_view>{setting});
    EXPECT_TRUE(maxMemoryParts("a=1\n", setting).empty());
}

}  // namespace
}  // namespace keldra
