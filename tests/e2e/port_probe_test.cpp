// The port-in-use probe with the real /bin/netstat: sockets held by the
// test on loopback make a port count as in use, so a port change is refused
// without --force and written with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "util/handles.h"

namespace {

using e2e::Host;
using e2e::Result;
using e2e::Sandbox;
using keldra::UniqueFd;

// The tests create this directory before each run and expect it to stay empty after a refused
// change; web.properties is where an accepted port is written.
const std::string kConfDir = "/usr/sbin/keldra/conf";
const std::string kWeb = kConfDir + "/web.properties";

// Records failures with EXPECT rather than ASSERT because gtest's ASSERT macros only work in
// functions returning void. SOCK_CLOEXEC keeps the socket out of the tool's processes, so it shows
// in netstat as held by the test alone. An IPv6 socket binds the any-address, an IPv4 one only
// loopback.
UniqueFd boundSocket(int family, int type, int port) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd) << std::strerror(errno);
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc = -1;
    if (family == AF_INET6) {
        struct sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        // Binding the IPv6 any-address makes netstat print the local address as ":::port", the
        // form the process-name test searches for.
        address.sin6_addr = in6addr_any;
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_EQ(rc, 0) << "bind " << port << ": " << std::strerror(errno);
    return fd;
}

// Always connects to IPv4 loopback. On a UDP socket connect only fixes the peer, so the peer port
// appears just in netstat's foreign-address column.
void connectTo(const UniqueFd& fd, int port) {
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "connect " << port << ": " << std::strerror(errno);
}

// Opens the sockets of a case; they stay open while the tool runs.
using Holder = std::function<std::vector<UniqueFd>()>;

// name labels the case in SCOPED_TRACE, hold opens the case's sockets, and port is the port the
// tool is then asked to set.
struct Held {
    const char* name;
    Holder hold;
    int port;
};

// Four ways a port can count as in use. Each holder returns its sockets in a vector, so every end
// stays open as long as the caller keeps that vector.
std::vector<Held> heldPorts() {
    return {
        {"TCP listener",
         [] {
             std::vector<UniqueFd> fds;
             fds.push_back(boundSocket(AF_INET, SOCK_STREAM, 8080));
             ::listen(fds.back().get(), 1);
             return fds;
         },
         8080},
        {"UDP socket",
         [] {
             std::vector<UniqueFd> fds;
             fds.push_back(boundSocket(AF_INET, SOCK_DGRAM, 5353));
             return fds;
         },
         5353},
        {"TCP listener on the IPv6 any-address",
         [] {
             std::vector<UniqueFd> fds;
             fds.push_back(boundSocket(AF_INET6, SOCK_STREAM, 443));
             ::listen(fds.back().get(), 1);
             return fds;
         },
         443},
        {"outgoing TCP connection from the port",
         [] {
             std::vector<UniqueFd> fds;
             fds.push_back(boundSocket(AF_INET, SOCK_STREAM, 9000));
             ::listen(fds.back().get(), 1);
             // Port 2000 is the local end of a connection to the listener on 9000, which must
             // already listen for connect to succeed. The port under test is this client-side
             // 2000, not 9000.
             fds.push_back(boundSocket(AF_INET, SOCK_STREAM, 2000));
             connectTo(fds.back(), 9000);
             return fds;
         },
         2000},
    };
}

// Each case gets a fresh sandbox. The sockets are opened inside the body, so they live in the
// sandbox's network namespace, where the tool's netstat looks.
TEST(PortProbe, AHeldPortIsRefusedWithoutForceAndWrittenWithIt) {
    for (const Held& held : heldPorts()) {
        SCOPED_TRACE(held.name);
        e2e::inSandbox([&held](Sandbox& sb) {
            sb.host(Host::Server);
            sb.mkdirs(kConfDir);
            // The vector must outlive every run below; if it were destroyed, the sockets would
            // close and the port would become free.
            std::vector<UniqueFd> sockets = held.hold();
            std::string port = std::to_string(held.port);

            // Only the HTTPS request prints the "Attempting" line; the HTTP refusal below expects
            // just the two error lines.
            Result refused = sb.run({"--https-port", port});
            EXPECT_EQ(refused.out, "Attempting to set HTTPS port for Orvix Server\nPort " + port +
                                       " is in use. Use --force to override\n"
                                       "Failed to set port for server\n");
            EXPECT_EQ(refused.status, 1);
            EXPECT_TRUE(sb.list(kConfDir).empty());

            Result refusedHttp = sb.run({"--http-port", port});
            EXPECT_EQ(refusedHttp.out,
                      "Port " + port +
                          " is in use. Use --force to override\nFailed to set port for server\n");
            EXPECT_EQ(refusedHttp.status, 1);

            // With --force the same held port is accepted: web.properties gets the port and
            // .port_set holds "1".
            Result forced = sb.run({"--force", "--http-port", port});
            EXPECT_EQ(forced.status, 0) << forced.out;
            EXPECT_NE(sb.read(kWeb).find("\nhttp-port=" + port + "\n"), std::string::npos);
            EXPECT_EQ(sb.read(kConfDir + "/.port_set"), "1");
        });
    }
}

// A port that appears only as a connection's foreign address, or nowhere at all, counts as free.
TEST(PortProbe, PortsOnlyInAForeignAddressOrUnusedAreFree) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.mkdirs(kConfDir);
        // A UDP socket on 5000 "connected" to 7000: 7000 shows only as the
        // foreign address.
        UniqueFd udp = boundSocket(AF_INET, SOCK_DGRAM, 5000);
        connectTo(udp, 7000);
        // The --debug lines show that the probe read 5000 from the local column and ended its
        // scan, and the run still succeeds for 7000.
        Result foreign = sb.run({"--http-port", "7000", "--debug"});
        EXPECT_EQ(foreign.status, 0) << foreign.out;
        EXPECT_NE(foreign.out.find("debug: grabbed port: 5000\n"), std::string::npos)
            << foreign.out;
        EXPECT_NE(foreign.out.find("debug: Found end of relevant info, exiting loop\n"),
                  std::string::npos);
        // The second run keeps the first run's http-port, so both values must sit side by side in
        // web.properties.
        Result unused = sb.run({"--https-port", "7001"});
        EXPECT_EQ(unused.status, 0) << unused.out;
        EXPECT_NE(sb.read(kWeb).find("\nhttp-port=7000\n"), std::string::npos);
        EXPECT_NE(sb.read(kWeb).find("ssl-port=7001\n"), std::string::npos);
    });
}

// When netstat cannot be run, the probe treats every port as free, even 8080, which this test
// holds with a listener.
TEST(PortProbe, WithoutNetstatEveryPortIsFree) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.mkdirs(kConfDir);
        UniqueFd listener = boundSocket(AF_INET, SOCK_STREAM, 8080);
        ::listen(listener.get(), 1);
        // /bin is /usr/bin here: an empty /usr/bin hides /bin/netstat.
        sb.mountTmpfs("/usr/bin", 1 << 20);
        Result r = sb.run({"--http-port", "8080", "--debug"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("debug: Couldnt find netstat binary\n"), std::string::npos) << r.out;
        EXPECT_NE(sb.read(kWeb).find("\nhttp-port=8080\n"), std::string::npos);
    });
}

// A process may name itself with line ends (perl's $0 = "x\n\n"); netstat
// prints that name as it is, which puts empty lines among the socket lines.
// The sockets listed after them still count: the port stays refused.
TEST(PortProbe, AProcessNameWithLineEndsHidesNoPort) {
    // Runs a helper process that renames itself to a name with line ends while holding a loopback
    // listener.
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Server);
        sb.mkdirs(kConfDir);
        // Its TCP listener comes before every IPv6 one in the listing.
        pid_t perl = sb.start({"/usr/bin/perl", "-e",
                               "use Socket; socket(my $s, PF_INET, SOCK_STREAM, 0) or die;"
                               "bind($s, sockaddr_in(7777, INADDR_LOOPBACK)) or die;"
                               "listen($s, 1) or die; $0 = \"x\\n\\n\"; sleep 120"});
        ASSERT_GT(perl, 0);
        // First waits until the listener accepts connections, then polls the process's cmdline
        // until the new name shows, up to 500 times 10 ms.
        ASSERT_TRUE(sb.waitForPort(7777));
        const std::string cmdline = "/proc/" + std::to_string(perl) + "/cmdline";
        for (int i = 0; i < 500 && !sb.read(cmdline).starts_with("x\n\n"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // This IPv6 listener on 8443 is the port under test. It must appear after the renamed
        // process's lines in the listing.
        UniqueFd listener = boundSocket(AF_INET6, SOCK_STREAM, 8443);
        ::listen(listener.get(), 1);
        // The listing really has the empty line before the port's line.
        std::string listing = sb.runProgram({"/bin/netstat", "-anp"}).out;
        // Checks the listing really has the case under test: the program name "x" followed by the
        // empty lines, with the 8443 line after them.
        size_t named = listing.find("/x\n\n");
        ASSERT_NE(named, std::string::npos) << listing;
        EXPECT_GT(listing.find(":::8443 "), named) << listing;

        Result refused = sb.run({"--https-port", "8443"});
        EXPECT_EQ(refused.out,
                  "Attempting to set HTTPS port for Orvix Server\nPort 8443 is in "
                  "use. Use --force to override\nFailed to set port for server\n");
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(sb.list(kConfDir).empty());
    });
}

}  // namespace
