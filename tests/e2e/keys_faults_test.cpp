// --get-key against a server that misbehaves in ways nginx never does: a
// reply in many small pieces, CRLF line ends, no key block, a connection
// closed or reset, a reply larger than the client keeps.
#include <gtest/gtest.h>

#include <optional>

#include "key_server.h"
#include "sandbox.h"

namespace {

using e2e::FaultScript;
using e2e::Result;
using e2e::Sandbox;

const std::string kKeyDir = "/usr/sbin/keldra/conf/server.allow";
const std::string kUnableMessage = "Unable to get key from remote Orvix Server\n";
// The bytes of the reply the tool keeps, counted from the very start of the reply including its
// headers, as the oversized case uses it.
constexpr size_t kReplyLimit = 8095;

std::string withCrlf(std::string text) {
    // Puts '\r' before each '\n'. The search resumes at at + 2 to pass the inserted '\r' and its
    // '\n'. Example: "a\nb\n" becomes "a\r\nb\r\n".
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
        text.insert(at, "\r");
    }
    return text;
}

FaultScript replying(std::string reply) {
    FaultScript script;
    script.reply = std::move(reply);
    return script;
}

TEST(KeysFaults, RepliesOfAServerOfOurOwn) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(e2e::Host::Agent);
        sb.mkdirs(kKeyDir);
        e2e::ServerKey key = e2e::makeServerKey(sb);
        std::string installed = "Key '127.0.0.1' successfully installed.\nKey fingerprint: " +
                                key.fingerprint + "\n";

        FaultScript pieces = replying(e2e::httpReply(key.pem));
        // Seven-byte pieces sent 3 ms apart make the client assemble the reply from many reads.
        pieces.pieceBytes = 7;
        pieces.pieceDelayMs = 3;
        FaultScript resetAfterReply = replying(e2e::httpReply(key.pem));
        resetAfterReply.reset = true;
        // A server that never closes: the client gives up waiting for more
        // and keeps what arrived.
        FaultScript heldOpen = replying(e2e::httpReply(key.pem));
        heldOpen.holdOpenMs = 60000;
        // The 20000 filler bytes after the key push the reply past kReplyLimit, so the saved key
        // stops at byte kReplyLimit of the whole reply.
        std::string oversized = e2e::httpReply(key.pem + std::string(20000, 'x'));
        size_t keyStart = oversized.find("-----BEGIN");

        struct Case {
            const char* what;
            FaultScript script;
            std::string out;
            std::optional<std::string> saved;  // the key file, when one is expected
        };
        const Case cases[] = {
            {"reply in small pieces", pieces, installed, key.pem},
            {"CRLF line ends", replying(e2e::httpReply(withCrlf(key.pem))), installed, key.pem},
            {"key after an error status",
             replying(e2e::httpReply("trace\n" + key.pem, "\r\n", "500 Internal Server Error")),
             installed, key.pem},
            {"reply, then a reset", resetAfterReply, installed, key.pem},
            {"reply on a connection kept open", heldOpen, installed, key.pem},
            // What does not fit the reply buffer is dropped.
            {"reply larger than the buffer", replying(oversized), installed,
             oversized.substr(keyStart, kReplyLimit - keyStart)},
            {"no key block", replying(e2e::httpReply("no key here\n", "\r\n", "404 Not Found")),
             kUnableMessage, std::nullopt},
            {"closed without a reply", replying(""), kUnableMessage, std::nullopt},
            {"a key block that is no key",
             replying(e2e::httpReply("-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n"
                                     "-----END PUBLIC KEY-----\n")),
             kUnableMessage, std::nullopt},
            {"a key block with its middle lost",
             replying(e2e::httpReply(key.pem.substr(0, 60) + key.pem.substr(key.pem.size() - 40))),
             kUnableMessage, std::nullopt},
        };
        // Each case gets a fresh server on its own port, 9201 upward, destroyed at the end of its
        // iteration, so request() cannot return a previous case's request.
        int port = 9200;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            e2e::FaultServer server(++port, c.script);
            ASSERT_TRUE(server.listening());
            Result r = sb.run({"--get-key", "127.0.0.1:" + std::to_string(port)});
            EXPECT_EQ(r.out, c.out);
            // Exit status 0 is expected exactly when a key file should be saved, and 1 otherwise.
            EXPECT_EQ(r.status, c.saved ? 0 : 1);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(server.request(), "GET /public_info HTTP/1.0\r\nHost: localhost\r\n\r\n\r\n");
            if (c.saved) {
                EXPECT_EQ(sb.read(kKeyDir + "/127.0.0.1"), *c.saved);
                sb.remove(kKeyDir + "/127.0.0.1");
            }
            // After every case, whether a key was saved or not, the key directory must be empty
            // again.
            EXPECT_TRUE(sb.list(kKeyDir).empty());
        }
    });
}

}  // namespace
