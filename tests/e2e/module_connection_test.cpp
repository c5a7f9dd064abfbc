// --test-connection end to end: the real binary against the real build
// service on loopback. The tool talks only to a service whose certificate
// chains to its trust anchors and names the host it asked for, and gives up
// on a service that never answers within its connect bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "build_service.h"
#include "hostile_peers.h"
#include "key_server.h"
#include "module_host.h"
#include "module_output.h"
#include "sandbox.h"

namespace {

using e2e::BuildService;
using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

const std::string kChecking = "Checking connection to server\n";
const std::string kDevClient = "CN=keldra-setup client";

std::string connected(const std::string& host) {
    return kChecking + "Connected successfully to '" + host + "'\n";
}

std::string refusedByTool(const std::string& host, const std::string& reason) {
    return kChecking +
           "\nSSL connect failed to remote: 1\nCertificate verification failed: " + reason +
           "\nFailed to connect to '" + host + "'\n";
}

std::string unreachable(const std::string& host, const std::string& why) {
    return kChecking + "Couldn't connect socket: " + why +
           "\nFailed to create a socket to remote host.\nFailed to connect to '" + host + "'\n";
}

std::string badAddress(const std::string& host) {
    return "Invalid build service address '" + host +
           "': give a host name or address, optionally followed by ':' and a port from 1 to "
           "65535\n";
}

TEST(ModuleConnection, OnlyTheTrustedServiceIsReached) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb, {"buildsvc.test"});

        // Nothing listens yet.
        Result none = sb.run({"--test-connection"});
        EXPECT_EQ(e2e::withoutSpinner(none.out), unreachable("keldra-build", "Connection refused"));
        EXPECT_EQ(none.status, 1);

        BuildService service;
        ASSERT_TRUE(service.start(sb));
        BuildService otherPort(e2e::ServiceSettings().onPort(8443));
        ASSERT_TRUE(otherPort.start(sb));
        // An impostor: a certificate for the right names from a CA the tool
        // does not know.
        e2e::TestPki impostorPki = e2e::makePki(sb, "/tmp/impostor", "Impostor");
        BuildService impostor(e2e::ServiceSettings().onPort(9443).withCert(impostorPki.servicePem));
        ASSERT_TRUE(impostor.start(sb));

        struct Case {
            std::string host;  // --host; empty: the default
            std::string out;
            const BuildService* reached;  // the service that must log the request; none: fails
        };
        const Case cases[] = {
            {"", connected("keldra-build"), &service},
            {"localhost:8443", connected("localhost:8443"), &otherPort},
            {"127.0.0.1:8443", connected("127.0.0.1:8443"), &otherPort},
            // The service's certificate does not name buildsvc.test.
            {"buildsvc.test", refusedByTool("buildsvc.test", "hostname mismatch"), nullptr},
            // The impostor's certificate chains to no anchor of the tool.
            {"keldra-build:9443",
             refusedByTool("keldra-build:9443", "unable to get local issuer certificate"), nullptr},
            {"keldra-build:9", unreachable("keldra-build:9", "Connection refused"), nullptr},
            // Ports out of range are refused before any connection, not cut
            // to 16 bits (65979 would be 443).
            {"keldra-build:65979", badAddress("keldra-build:65979"), nullptr},
            {"keldra-build:0", badAddress("keldra-build:0"), nullptr},
        };
        size_t served = 0;
        size_t servedOtherPort = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.host);
            std::vector<std::string> args{"--test-connection"};
            if (!c.host.empty()) {
                args.insert(args.end(), {"--host", c.host});
            }
            Result r = sb.run(args);
            e2e::Console console = e2e::readConsole(r.out);
            EXPECT_EQ(console.text, c.out);
            EXPECT_EQ(r.status, c.reached != nullptr ? 0 : 1);
            EXPECT_EQ(r.err, "");
            if (c.reached != nullptr) {
                size_t& count = c.reached == &service ? served : servedOtherPort;
                auto requests = c.reached->requests(++count);
                ASSERT_EQ(requests.size(), count);
                EXPECT_EQ(requests.back().requestLine, "GET /index.php");
                EXPECT_EQ(requests.back().subject, kDevClient);
                EXPECT_EQ(requests.back().status, "200");
                EXPECT_FALSE(console.statuses.empty());
            }
        }
        // The refused services never saw a request: the tool stopped at the
        // handshake.
        EXPECT_TRUE(impostor.logShows("handshake refused"));
        EXPECT_TRUE(impostor.requests().empty()) << impostor.log();
        EXPECT_EQ(service.requests().size(), served) << service.log();
        EXPECT_EQ(otherPort.requests().size(), servedOtherPort) << otherPort.log();
    });
}

// A module is code for the kernel: a service the tool does not trust gets no
// lookup, even when it holds a module for this kernel.
TEST(ModuleConnection, UntrustedServicesInstallNothing) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb, {"buildsvc.test"});
        e2e::KernelLayout kernel = e2e::layKernel(sb, e2e::ModulesDep::Absolute);
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        e2e::TestPki impostorPki = e2e::makePki(sb, "/tmp/impostor", "Impostor");
        BuildService impostor(e2e::ServiceSettings().onPort(9443).withCert(impostorPki.servicePem));
        ASSERT_TRUE(impostor.start(sb));
        for (const BuildService* holder : {&service, &impostor}) {
            holder->cacheAdd(sb, e2e::sampleModulePath(), kernel.procVersionLine,
                             e2e::ModuleType::Lumo, false);
        }
        const std::pair<std::string, std::string> cases[] = {
            {"buildsvc.test", "hostname mismatch"},
            {"keldra-build:9443", "unable to get local issuer certificate"},
        };
        for (const auto& [host, reason] : cases) {
            SCOPED_TRACE(host);
            Result r = sb.run({"--get-module", "--host", host});
            // Then the run goes on to build from the headers, which there
            // are none of here.
            std::string out = e2e::withoutSpinner(r.out);
            EXPECT_TRUE(
                out.starts_with("Checking for binary module\n\nSSL connect failed to remote: "
                                "1\nCertificate verification failed: " +
                                reason + "\nNo binary module found\n"))
                << out;
            EXPECT_NE(out.find("\nUnable to find a valid source directory.\n"), std::string::npos)
                << out;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(sb.exists("/lib/modules/keldra"));
        }
        EXPECT_TRUE(impostor.logShows("handshake refused"));
        EXPECT_TRUE(impostor.requests().empty()) << impostor.log();
        EXPECT_TRUE(service.requests().empty()) << service.log();
    });
}

// A service whose packets are dropped neither accepts nor refuses: the tool
// gives up after its 30-second connect bound instead of the system's minutes.
TEST(ModuleConnection, SilentServiceTimesOut) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb);
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        sb.write("/tmp/drop.nft",
                 "table inet blackhole {\n"
                 "  chain input {\n"
                 "    type filter hook input priority 0; policy accept;\n"
                 "    tcp dport 443 drop\n"
                 "  }\n"
                 "}\n");
        Result nft = sb.runProgram({"/usr/sbin/nft", "-f", "/tmp/drop.nft"});
        ASSERT_EQ(nft.status, 0) << nft.err;

        auto start = std::chrono::steady_clock::now();
        Result r = sb.run({"--test-connection"});
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        EXPECT_EQ(e2e::withoutSpinner(r.out), unreachable("keldra-build", "Connection timed out"));
        EXPECT_EQ(r.status, 1);
        EXPECT_GE(seconds, 29);
        EXPECT_LT(seconds, 40);
        EXPECT_TRUE(service.requests().empty());
    });
}

// Reaching the service (the name lookup, the connect and the TLS
// handshake) ends within one 30-second bound, whatever the peer or the name
// server does. The slow cases run at once, so the test waits the bound once.
TEST(ModuleConnection, ReachingTheServiceEndsWithinItsBound) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb);
        // Names outside /etc/hosts go to a name server that swallows every query.
        sb.write("/etc/resolv.conf", "nameserver 127.0.0.2\n");
        e2e::dropPackets(
            sb, {"ip daddr 127.0.0.2 udp dport 53 drop", "ip daddr 127.0.0.2 tcp dport 53 drop"});
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        // Takes the connection and never says a word of TLS.
        e2e::FaultScript muteScript;
        muteScript.holdOpenMs = 120000;
        e2e::FaultServer mute(9501, muteScript);
        // Answers the handshake with binary noise.
        e2e::FaultScript noiseScript;
        noiseScript.readRequest = false;
        for (int i = 0; i < 4096; ++i) {
            noiseScript.reply.push_back(static_cast<char>((i * 7919) >> 3));
        }
        e2e::FaultServer noise(9502, noiseScript);
        // The real service's handshake, a byte a second.
        e2e::TrickleProxy slow(9503, service.port(), 1000);
        ASSERT_TRUE(mute.listening() && noise.listening() && slow.listening());

        auto handshakeFailed = [](const std::string& host, int errorClass) {
            return kChecking + "\nSSL connect failed to remote: " + std::to_string(errorClass) +
                   "\nFailed to connect to '" + host + "'\n";
        };
        struct Case {
            std::string host;
            std::string out;
            double seconds;  // when the tool must give up; 0: at once
        };
        const Case cases[] = {
            {"build.unreachable.test",
             kChecking +
                 "Couldn't connect socket: no answer from the name server for "
                 "'build.unreachable.test' within 30 seconds\nFailed to create a socket to remote "
                 "host.\nFailed to connect to 'build.unreachable.test'\n",
             30},
            {"keldra-build:9501", handshakeFailed("keldra-build:9501", 2), 30},
            {"keldra-build:9503", handshakeFailed("keldra-build:9503", 2), 30},
            {"keldra-build:9502", handshakeFailed("keldra-build:9502", 1), 0},
        };
        std::vector<std::vector<std::string>> runs;
        for (const Case& c : cases) {
            runs.push_back({"--test-connection", "--host", c.host});
        }
        std::vector<e2e::TimedRun> results = e2e::runTogether(runs, 60);
        for (size_t i = 0; i < results.size(); ++i) {
            const Case& c = cases[i];
            const Result& r = results[i].result;
            SCOPED_TRACE(c.host);
            std::printf("%-24s status %d after %5.1f s: %s", c.host.c_str(), r.status,
                        results[i].seconds, e2e::withoutSpinner(r.out).c_str());
            EXPECT_EQ(e2e::withoutSpinner(r.out), c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
            if (c.seconds == 0) {
                EXPECT_LT(results[i].seconds, 5);
            } else {
                EXPECT_GE(results[i].seconds, c.seconds - 0.5);
                EXPECT_LT(results[i].seconds, c.seconds + 6);
            }
        }
        std::fflush(stdout);
        EXPECT_TRUE(service.requests().empty()) << service.log();
    });
}

}  // namespace
