// The request text, the service address and the activity indicator.
#include "kmod/service_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/setup_options.h"
#include "kmod/kernel_identity.h"
#include "kmod/spinner.h"

namespace keldra {
namespace {

TEST(ServiceChannel, GetRequestBytes) {
    EXPECT_EQ(serviceGetRequest("/index.php", "keldra-build"),
              "GET /index.php HTTP/1.0\r\nHost: keldra-build\r\n\r\n\r\n");
    // The Host line shows the service address as given.
    EXPECT_EQ(serviceGetRequest("/x", "localhost:8443"),
              "GET /x HTTP/1.0\r\nHost: localhost:8443\r\n\r\n\r\n");
}

TEST(ServiceChannel, ServiceAddresses) {
    struct Case {
        std::string value;
        bool valid;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"keldra-build", true, "keldra-build", 443},
        {"127.0.0.1", true, "127.0.0.1", 443},
        {"localhost:8443", true, "localhost", 8443},
        {"h:1", true, "h", 1},
        {"h:65535", true, "h", 65535},
        {"h:65536", false, "", 0},
        {"h:0", false, "", 0},
        {"h:", false, "", 0},
        {":443", false, "", 0},
        {"", false, "", 0},
        {"h:44x", false, "", 0},
        {"h:-1", false, "", 0},
        {"h:0000443", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto address = parseServiceAddress(c.value);
        ASSERT_EQ(address.has_value(), c.valid);
        if (address) {
            EXPECT_EQ(address->host, c.host);
            EXPECT_EQ(address->port, c.port);
        }
    }
}

TEST(ServiceChannel, SpinnerShowsOneTurnPerTick) {
    SpinnerState state;
    state.text = "Compiling";
    auto frame = [&](char turn) {
        std::string text = "Compiling";
        text.resize(30, ' ');
        return "\r" + text + turn + std::string(10, ' ');
    };
    // Tick 0 writes all four frames; the last written stays visible.
    EXPECT_EQ(spinnerFrames(state), frame('|') + frame('/') + frame('-') + frame('\\'));
    state.ticks = 1;
    EXPECT_EQ(spinnerFrames(state), frame('|'));
    const char visible[] = {'\\', '|', '/', '-', '\\', '|', '-'};
    for (long tick = 0; tick < 7; ++tick) {
        state.ticks = tick;
        std::string frames = spinnerFrames(state);
        EXPECT_EQ(frames.substr(frames.size() - 11, 1), std::string(1, visible[tick])) << tick;
    }
    state.phase = SpinnerPhase::CompletionPending;
    EXPECT_EQ(spinnerFrames(state), "\rComplete." + std::string(31, ' '));
    state.phase = SpinnerPhase::CompletionShown;
    EXPECT_EQ(spinnerFrames(state), "");
}

// Ticks come before every read of a reply; the mark is redrawn at most
// every kSpinnerFrameIntervalMs, every tick still counts, and the
// completion line is never held back.
TEST(ServiceChannel, SpinnerDrawsAtAPaceNotAtEveryTick) {
    resetOptions();
    resetSpinner();
    auto ticks = [](int count) {
        ::testing::internal::CaptureStdout();
        for (int i = 0; i < count; ++i) {
            advanceSpinner();
        }
        return ::testing::internal::GetCapturedStdout();
    };
    auto turns = [](const std::string& out) {
        size_t count = 0;
        for (char c : out) {
            count += c == '\r';
        }
        return count;
    };
    const auto start = std::chrono::steady_clock::now();
    std::string first = ticks(1000);
    const auto took = std::chrono::steady_clock::now() - start;
    // Tick 0 draws its four frames; the other 999 come too soon after.
    EXPECT_EQ(turns(first), 4u) << testing::PrintToString(first);
    EXPECT_LT(took, std::chrono::milliseconds(kSpinnerFrameIntervalMs));
    EXPECT_EQ(spinner().ticks, 1000);

    std::this_thread::sleep_for(std::chrono::milliseconds(kSpinnerFrameIntervalMs + 20));
    EXPECT_EQ(turns(ticks(1)), 3u);  // tick 1000: even and divisible by 4
    // A new status is shown at the next tick, however soon it comes.
    spinner().text = "Compiling module";
    std::string changed = ticks(1);
    EXPECT_EQ(turns(changed), 1u);  // tick 1001: odd
    EXPECT_NE(changed.find("Compiling module"), std::string::npos) << changed;
    EXPECT_EQ(ticks(1), "");

    spinner().phase = SpinnerPhase::CompletionPending;
    EXPECT_EQ(ticks(1), "\rComplete." + std::string(31, ' '));
    EXPECT_EQ(spinner().phase, SpinnerPhase::CompletionShown);
    EXPECT_EQ(spinner().ticks, 1004);
    resetSpinner();
}

TEST(KernelIdentity, LookupPathForms) {
    // md5("abc") and md5 of the empty text.
    const std::string abc = "900150983cd24fb0d6963f7d28e17f72";
    const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
    EXPECT_EQ(
        lookupPath("abc", std::string(""), 3, false),
        "/cache-module.php?md5=" + abc + "&go=1&cmajor=3&beta=0&nd=1&mod_md5=" + empty + "&gen=1");
    EXPECT_EQ(lookupPath("abc", std::nullopt, 4, true),
              "/cache-module.php?md5=" + abc + "&go=1&cmajor=4&nd=1&beta=1");
}

}  // namespace
}  // namespace keldra
