// Key addresses: the forms of the usage text and the refused ports.
#include <gtest/gtest.h>

#include "keys/key_url.h"

namespace keldra {
namespace {

struct AddressCase {
    const char* url;
    KeyProtocol protocol;
    const char* host;
    int port;
};

TEST(KeyUrl, AcceptedForms) {
    const AddressCase cases[] = {
        {"https://server.example:8443", KeyProtocol::Https, "server.example", 8443},
        {"https://server.example", KeyProtocol::Https, "server.example", 443},
        {"http://server.example:8080", KeyProtocol::Http, "server.example", 8080},
        {"http://server.example", KeyProtocol::Http, "server.example", 80},
        {"server.example:8080", KeyProtocol::Http, "server.example", 8080},
        {"server.example", KeyProtocol::Http, "server.example", 80},
        {"10.1.2.3", KeyProtocol::Http, "10.1.2.3", 80},
        // A path is ignored, also one holding a colon.
        {"https://10.1.2.3:8443/some/path", KeyProtocol::Https, "10.1.2.3", 8443},
        {"http://server.example/a:b", KeyProtocol::Http, "server.example", 80},
        // atoi-style port: white space and a sign before, junk after.
        {"server.example: +8080x", KeyProtocol::Http, "server.example", 8080},
        {"server.example:65535", KeyProtocol::Http, "server.example", 65535},
        // No host at all is still an address; fetching it fails later.
        {"http://:8080", KeyProtocol::Http, "", 8080},
        {"", KeyProtocol::Http, "", 80},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.url);
        testing::internal::CaptureStdout();
        auto parsed = parseKeyUrl(c.url);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->protocol, c.protocol);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
}

TEST(KeyUrl, RefusedPorts) {
    const char* cases[] = {
        "server.example:0",      "server.example:",       "server.example:abc",
        "server.example:-80",    "https://server.example:65536",
        "server.example:65616",  // would be port 80 in 16 bits
        "server.example:99999999999999999999",
        // A scheme in capitals is no scheme: the address is cut at its
        // first "/", which leaves "HTTPS:" with an empty port.
        "HTTPS://server.example",
    };
    for (const char* url : cases) {
        SCOPED_TRACE(url);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(parseKeyUrl(url).has_value());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid value for port.\n");
    }
}

}  // namespace
}  // namespace keldra
