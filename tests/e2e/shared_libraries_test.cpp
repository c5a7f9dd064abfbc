// OpenSSL and c-ares are loaded only by the operations that talk to the
// network: with the three libraries gone from the host, the settings and
// the key store still work, and a fetch says which library it lacks.
#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

TEST(SharedLibraries, OnlyTheNetworkOperationsNeedOpenSslAndCares) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        const std::string keyDir = "/usr/sbin/keldra/conf/server.allow";
        sb.write("/usr/sbin/keldra/conf/agent_config", "LocalPort=1167\n");
        sb.write(keyDir + "/first", "ssh-rsa AAAA first\n", 0400);
        const std::string libraries = "/usr/lib/x86_64-linux-gnu/";
        for (const char* soname : {"libssl.so.3", "libcrypto.so.3", "libcares.so.2"}) {
            ASSERT_TRUE(sb.exists(libraries + soname)) << soname;
            sb.remove(libraries + soname);
        }

        Result port = sb.run({"--agent-port", "2000"});
        EXPECT_EQ(port.status, 0) << port.err;
        EXPECT_NE(sb.read("/usr/sbin/keldra/conf/agent_config").find("LocalPort=2000 \n"),
                  std::string::npos);
        Result list = sb.run({"--list-keys"});
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_NE(list.out.find("first"), std::string::npos) << list.out;

        struct Case {
            std::vector<std::string> args;
            std::string missing;  // the library named in the message
        };
        const Case cases[] = {
            {{"--get-key", "127.0.0.1:1"}, "libcares.so.2"},
            {{"--get-key", "https://127.0.0.1:1"}, "libcares.so.2"},
            {{"--get-module", "--host", "127.0.0.1:1"}, "libcrypto.so.3"},
        };
        const std::vector<std::string> tmp = sb.list("/tmp");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args.back());
            Result fetch = sb.run(c.args);
            EXPECT_EQ(fetch.status, 1);
            EXPECT_NE(fetch.err.find("Could not load " + c.missing + ": "), std::string::npos)
                << fetch.err;
            EXPECT_EQ(sb.list(keyDir), std::vector<std::string>{"first"});
            EXPECT_EQ(sb.list("/tmp"), tmp);
        }
    });
}

}  // namespace
