// The harness itself: cases must be isolated from the host and failures
// inside a sandbox must fail the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sandbox.h"

namespace {

// Checks the host before and after: the install directory must be absent on the real host, the
// sandbox sees the server install and its own write, and neither the install nor the written
// config exists outside once the sandbox ends.
TEST(Harness, ChangesStayInsideTheSandbox) {
    struct stat info{};
    ASSERT_NE(::stat("/usr/sbin/keldra", &info), 0) << "the host must not have the product installed";
    e2e::inSandbox([](e2e::Sandbox& sb) {
        sb.host(e2e::Host::Server);
        sb.write("/etc/buagent/agent_config", "x\n");
        EXPECT_TRUE(sb.exists("/usr/sbin/keldra/bin/orvixserver"));
        EXPECT_EQ(sb.read("/etc/buagent/agent_config"), "x\n");
    });
    EXPECT_NE(::stat("/usr/sbin/keldra", &info), 0);
    EXPECT_NE(::stat("/etc/buagent", &info), 0);
}

// EXPECT_NONFATAL_FAILURE expects one nonfatal failure whose message contains the given text, so
// the failed expectation inside the sandbox must come back to the parent test as that failure.
TEST(Harness, FailureInsideTheSandboxFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        e2e::inSandbox([](e2e::Sandbox& sb) { EXPECT_EQ(sb.run({"--version"}).status, 42); }),
        "sandboxed test body failed");
}

// The second sandbox must not see the file the first one wrote.
TEST(Harness, EachCaseStartsFromTheHostState) {
    e2e::inSandbox([](e2e::Sandbox& sb) { sb.write("/usr/sbin/keldra/conf/x", "1"); });
    e2e::inSandbox([](e2e::Sandbox& sb) { EXPECT_FALSE(sb.exists("/usr/sbin/keldra")); });
}

}  // namespace
