// Finding a local port in the listing of "netstat -anp".
#include "serverconf/netstat_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace keldra {
namespace {

// A listing as netstat -anp prints it (trailing blanks included).
const char* const kListing =
    "Active Internet connections (servers and established)\n"
    "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program "
    "name    \n"
    "tcp        0      0 0.0.0.0:8080            0.0.0.0:*               LISTEN      101/nginx: "
    "master   \n"
    "tcp        0      0 127.0.0.1:2000          127.0.0.1:9000          ESTABLISHED 202/client    "
    "      \n"
    "tcp6       0      0 :::443                  :::*                    LISTEN      101/nginx: "
    "master   \n"
    "udp        0      0 127.0.0.1:5353          127.0.0.1:7000          ESTABLISHED 303/dns       "
    "      \n"
    "udp        0      0 0.0.0.0:*               0.0.0.0:*                           404/odd       "
    "      \n"
    "Active UNIX domain sockets (servers and established)\n"
    "Proto RefCnt Flags       Type       State         I-Node   PID/Program name     Path\n"
    "unix  2      [ ACC ]     STREAM     LISTENING     1234     1/init               @:3000\n";

TEST(ScanNetstatOutput, FindsALocalPortOfAnySocketKind) {
    struct Case {
        int port;
        int inUse;
    };
    for (const Case& c : {Case{8080, 1}, Case{2000, 1}, Case{443, 1}, Case{5353, 1},
                          // Ports that stand only in a foreign address.
                          Case{9000, 0}, Case{7000, 0},
                          // Nothing after the UNIX socket heading counts.
                          Case{3000, 0}, Case{1234, 0},
                          // "*" and the headings give no port.
                          Case{0, 0}, Case{80, 0}}) {
        EXPECT_EQ(scanNetstatOutput(kListing, c.port), c.inUse) << c.port;
    }
}

// A process may name itself with line ends (perl's $0 = "x\n\n"); netstat
// prints the name as it is, which leaves empty and blank lines in the
// middle of the socket lines. The sockets listed after them still count.
TEST(ScanNetstatOutput, LinesWithoutFieldsDoNotEndTheScan) {
    const std::string blinded =
        "Active Internet connections (servers and established)\n"
        "Proto Recv-Q Send-Q Local Address           Foreign Address         State       "
        "PID/Program name    \n"
        "tcp        0      0 127.0.0.1:7777          0.0.0.0:*               LISTEN      4777/x\n"
        "\n"
        "            \n"
        "tcp6       0      0 :::8443                 :::*                    LISTEN      "
        "101/nginx: master   \n"
        "udp        0      0 0.0.0.0:5353            0.0.0.0:*                           303/dns\n"
        "\n"
        "Active UNIX domain sockets (servers and established)\n"
        "unix  2      [ ACC ]     STREAM     LISTENING     1234     1/init               @:3000\n";
    struct Case {
        int port;
        int inUse;
    };
    for (const Case& c :
         {Case{7777, 1}, Case{8443, 1}, Case{5353, 1}, Case{8080, 0}, Case{3000, 0}}) {
        EXPECT_EQ(scanNetstatOutput(blinded, c.port), c.inUse) << c.port;
    }
    // Blank lines at the very start or end, or a listing of nothing else.
    EXPECT_EQ(scanNetstatOutput("\n\ntcp 0 0 0.0.0.0:22 0.0.0.0:* LISTEN\n   \n", 22), 1);
    EXPECT_EQ(scanNetstatOutput("\n   \n\n", 22), 0);
    EXPECT_EQ(scanNetstatOutput("", 8080), 0);
}

TEST(NetstatFields, SplitsAtRunsOfSpacesOnlyAndKeepsSeven) {
    using Fields = std::vector<std::string_view>;
    EXPECT_EQ(netstatFields(""), Fields{});
    EXPECT_EQ(netstatFields("    "), Fields{});
    EXPECT_EQ(netstatFields("  tcp   0 0  "), (Fields{"tcp", "0", "0"}));
    EXPECT_EQ(netstatFields("tcp\t0\t0\t0.0.0.0:80"), Fields{"tcp\t0\t0\t0.0.0.0:80"});
    EXPECT_EQ(netstatFields("1 2 3 4 5 6 7 8 9"), (Fields{"1", "2", "3", "4", "5", "6", "7"}));
}

TEST(NetstatFields, ATabSeparatedLineHasNoLocalAddress) {
    EXPECT_EQ(scanNetstatOutput("tcp\t0\t0\t0.0.0.0:80\t0.0.0.0:*\tLISTEN\n", 80), 0);
}

TEST(AddressPort, TakesTheNumberAfterTheLastColon) {
    struct Case {
        const char* address;
        int port;
    };
    for (const Case& c :
         {Case{"0.0.0.0:8080", 8080}, Case{"127.0.0.1:8080", 8080}, Case{":::8080", 8080},
          Case{"::1:443", 443}, Case{"fe80::1%lo:22", 22}, Case{"0.0.0.0:*", 0},
          Case{"localhost", 0}, Case{"a:08080x", 8080}, Case{"", 0}}) {
        EXPECT_EQ(addressPort(c.address), c.port) << c.address;
    }
}

}  // namespace
}  // namespace keldra
