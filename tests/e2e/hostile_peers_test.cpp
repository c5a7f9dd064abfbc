// --get-key against key servers and name servers that mean harm or have
// gone quiet: they stall, trickle a byte a second, close mid-reply, send
// 60 MB or binary noise, swallow every packet, or speak TLS with a
// certificate for another name from a CA nobody trusts. Every run ends
// within the fetch's bounds (15 s of silence, 30 s for the whole fetch) with
// its step's message and status 1, and installs nothing. The slow cases run
// at the same time, so the test waits out the 30-second bound once.
#include "hostile_peers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "key_server.h"
#include "sandbox.h"

namespace {

using e2e::FaultScript;
using e2e::Result;
using e2e::Sandbox;

const std::string kKeyDir = "/usr/sbin/keldra/conf/server.allow";
const std::string kUnable = "Unable to get key from remote Orvix Server\n";
const std::string kReadFailed = "Failed to read data from socket\n" + kUnable;
const std::string kNoConnection = "Couldnt connect to remote host\n" + kUnable;
const std::string kNoHandshake = "SSL connect error\n" + kUnable;

// Bounds of the tool, with room for a sanitizer build's start-up.
constexpr double kQuick = 5;
constexpr double kIdle = 15;
constexpr double kWhole = 30;
constexpr double kSlack = 6;

// Binary noise, zero bytes included, the same on every run.
std::string noise(size_t size) {
    std::string bytes;
    uint32_t state = 12345;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>(state >> 16));
    }
    return bytes;
}

struct Peer {
    const char* what;
    std::string address;  // --get-key
    std::string out;
    double seconds;  // the bound the run must end at: 0 quick, else that bound
};

TEST(HostilePeers, KeyFetchesEndWithinTheirBounds) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(e2e::Host::Agent);
        sb.mkdirs(kKeyDir);
        sb.write("/etc/hosts", "127.0.0.1 localhost\n");
        // The only name server swallows every query.
        sb.write("/etc/resolv.conf", "nameserver 127.0.0.2\n");
        e2e::dropPackets(sb, {"ip daddr 127.0.0.2 udp dport 53 drop",
                              "ip daddr 127.0.0.2 tcp dport 53 drop", "tcp dport 9399 drop"});
        e2e::ServerKey key = e2e::makeServerKey(sb);
        const std::string identity = e2e::makeTlsIdentity(sb, "/tmp/other-ca", "other.test");
        const std::string good = e2e::httpReply(key.pem);
        const std::string half = good.substr(0, good.size() / 2);
        const std::string huge = e2e::httpReply(std::string(60u << 20, 'x') + key.pem);
        const std::string garbage = noise(65536);

        auto script = [](std::string reply) {
            FaultScript s;
            s.reply = std::move(reply);
            return s;
        };
        auto overTls = [&identity](FaultScript s) {
            s.tlsIdentityPem = identity;
            return s;
        };
        FaultScript stall = script("");
        stall.holdOpenMs = 120000;
        FaultScript trickle = script(good);
        trickle.pieceBytes = 1;
        trickle.pieceDelayMs = 1000;
        FaultScript resetMidReply = script(half);
        resetMidReply.reset = true;
        FaultScript noAlertMidReply = overTls(script(half));
        noAlertMidReply.closeAlert = false;
        FaultScript noiseAtOnce = script(garbage);
        noiseAtOnce.readRequest = false;
        // A port that takes the connection and never says a word of TLS.
        FaultScript mute = script("");
        mute.holdOpenMs = 120000;

        e2e::FaultServer servers[] = {
            {9301, stall},
            {9302, trickle},
            {9303, script(half)},
            {9304, resetMidReply},
            {9305, script(huge)},
            {9306, script(garbage)},
            {9350, overTls(script(good))},
            {9351, overTls(stall)},
            {9352, overTls(trickle)},
            {9353, noAlertMidReply},
            {9354, overTls(script(huge))},
            {9355, overTls(script(garbage))},
            {9356, noiseAtOnce},
            {9357, mute},
        };
        for (const e2e::FaultServer& server : servers) {
            ASSERT_TRUE(server.listening());
        }
        // The handshake of a good TLS server, handed on a byte a second.
        e2e::TrickleProxy slowHandshake(9380, 9350, 1000);
        ASSERT_TRUE(slowHandshake.listening());

        // A certificate for another name from a CA nobody trusts is no
        // reason to refuse: the key is what is being fetched, and its
        // fingerprint is shown for the administrator to compare.
        Result accepted = sb.run({"--get-key", "https://127.0.0.1:9350"});
        EXPECT_EQ(accepted.out, "Key '127.0.0.1' successfully installed.\nKey fingerprint: " +
                                    key.fingerprint + "\n");
        EXPECT_EQ(accepted.status, 0);
        EXPECT_EQ(sb.read(kKeyDir + "/127.0.0.1"), key.pem);
        sb.remove(kKeyDir + "/127.0.0.1");
        // What the run leaves in /tmp, without the fault servers' records.
        auto tmpFiles = [&sb] {
            std::vector<std::string> names = sb.list("/tmp");
            std::erase_if(
                names, [](const std::string& name) { return name.starts_with("fault-server-"); });
            return names;
        };
        const std::vector<std::string> tmpBefore = tmpFiles();

        const Peer peers[] = {
            {"stalls after the request", "127.0.0.1:9301", kReadFailed, kIdle},
            {"trickles a byte a second", "127.0.0.1:9302", kReadFailed, kWhole},
            {"closes mid-reply", "127.0.0.1:9303", kUnable, 0},
            {"resets mid-reply", "127.0.0.1:9304", kUnable, 0},
            {"sends 60 MB", "127.0.0.1:9305", kUnable, 0},
            {"sends binary noise", "127.0.0.1:9306", kUnable, 0},
            {"drops every packet", "127.0.0.1:9399", kNoConnection, kWhole},
            {"name server drops every query", "keys.unreachable.test:9301", kNoConnection, kWhole},
            {"TLS: stalls after the request", "https://127.0.0.1:9351", kUnable, kIdle},
            {"TLS: trickles a byte a second", "https://127.0.0.1:9352", kReadFailed, kWhole},
            {"TLS: closes mid-reply without alert", "https://127.0.0.1:9353", kUnable, 0},
            {"TLS: sends 60 MB", "https://127.0.0.1:9354", kUnable, 0},
            {"TLS: sends binary noise", "https://127.0.0.1:9355", kUnable, 0},
            {"TLS: noise in place of a handshake", "https://127.0.0.1:9356", kNoHandshake, 0},
            {"TLS: never starts the handshake", "https://127.0.0.1:9357", kNoHandshake, kWhole},
            {"TLS: handshake a byte a second", "https://127.0.0.1:9380", kNoHandshake, kWhole},
        };
        std::vector<std::vector<std::string>> runs;
        for (const Peer& peer : peers) {
            runs.push_back({"--get-key", peer.address});
        }
        std::vector<e2e::TimedRun> results = e2e::runTogether(runs, 60);
        for (size_t i = 0; i < results.size(); ++i) {
            const Peer& peer = peers[i];
            const e2e::TimedRun& run = results[i];
            SCOPED_TRACE(peer.what);
            std::printf("%-40s status %d after %5.1f s: %s", peer.what, run.result.status,
                        run.seconds, run.result.out.c_str());
            EXPECT_EQ(run.result.out, peer.out);
            EXPECT_EQ(run.result.status, 1);
            EXPECT_EQ(run.result.err, "");  // no sanitizer report either
            if (peer.seconds == 0) {
                EXPECT_LT(run.seconds, kQuick);
            } else {
                EXPECT_GE(run.seconds, peer.seconds - 0.5);
                EXPECT_LT(run.seconds, peer.seconds + kSlack);
            }
        }
        std::fflush(stdout);
        EXPECT_TRUE(sb.list(kKeyDir).empty());
        EXPECT_EQ(tmpFiles(), tmpBefore);
    });
}

}  // namespace
