// --get-key end to end: the real binary fetches "/public_info" from nginx
// on loopback over HTTP and HTTPS and installs the key.
#include <gtest/gtest.h>

#include "key_server.h"
#include "sandbox.h"

namespace {

using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

const std::string kKeyDir = "/usr/sbin/keldra/conf/server.allow";
const std::string kUnableMessage = "Unable to get key from remote Orvix Server\n";

// An agent host with an empty key directory; names resolve through the
// namespace's own hosts file, and nothing leaves the machine.
void agentWithKeyDir(Sandbox& sb) {
    sb.host(Host::Agent);
    sb.mkdirs(kKeyDir);
    sb.write("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 keyserver.test\n");
    sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
}

std::string lastLine(const std::string& text) {
    std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

std::string installed(const std::string& name, const std::string& fingerprint) {
    return "Key '" + name + "' successfully installed.\nKey fingerprint: " + fingerprint + "\n";
}

TEST(KeysFetch, AddressFormsOverHttpAndHttps) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        e2e::ServerKey key = e2e::makeServerKey(sb);
        e2e::KeyWebServer web;
        ASSERT_TRUE(web.start(sb, "Orvix Server public key\n" + key.pem));
        struct Case {
            std::string address;
            std::string name;    // the key file's name
            std::string served;  // the access log line nginx wrote for it
        };
        const std::string plain = "\"GET /public_info HTTP/1.0\" host=localhost";
        const std::string tls = "\"GET /public_info HTTP/1.0\" host=locahost";
        const Case cases[] = {
            {"127.0.0.1", "127.0.0.1", "80 " + plain},
            {"127.0.0.1:8080", "127.0.0.1", "8080 " + plain},
            {"http://127.0.0.1", "127.0.0.1", "80 " + plain},
            {"http://127.0.0.1:8080/ignored/path", "127.0.0.1", "8080 " + plain},
            {"https://127.0.0.1", "127.0.0.1", "443 " + tls},
            {"https://127.0.0.1:8443/ignored", "127.0.0.1", "8443 " + tls},
            {"keyserver.test", "keyserver.test", "80 " + plain},
            {"keyserver.test:8080", "keyserver.test", "8080 " + plain},
            {"https://keyserver.test:8443", "keyserver.test", "8443 " + tls},
        };
        size_t served = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.address);
            Result r = sb.run({"--get-key", c.address});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, installed(c.name, key.fingerprint));
            EXPECT_EQ(sb.list(kKeyDir), std::vector<std::string>{c.name});
            // The key runs from its begin line to the end of the reply.
            EXPECT_EQ(sb.read(kKeyDir + "/" + c.name), key.pem);
            EXPECT_EQ(sb.mode(kKeyDir + "/" + c.name), 0400u);
            EXPECT_EQ(lastLine(web.accessLog(sb, ++served)), c.served);
            sb.remove(kKeyDir + "/" + c.name);
        }
    });
}

TEST(KeysFetch, NamesAndSilence) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        e2e::ServerKey key = e2e::makeServerKey(sb);
        e2e::KeyWebServer web;
        ASSERT_TRUE(web.start(sb, key.pem));

        Result named = sb.run({"--get-key", "https://keyserver.test", "--key-filename", "primary"});
        EXPECT_EQ(named.status, 0);
        EXPECT_EQ(named.out, installed("primary", key.fingerprint));
        EXPECT_EQ(sb.read(kKeyDir + "/primary"), key.pem);

        // Silent: nothing printed, the fingerprint included.
        Result silent = sb.run({"--silent", "--get-key", "127.0.0.1"});
        EXPECT_EQ(silent.status, 0);
        EXPECT_EQ(silent.out, "");
        EXPECT_EQ(sb.read(kKeyDir + "/127.0.0.1"), key.pem);

        // An existing key of the same name is replaced whole.
        sb.write(kKeyDir + "/127.0.0.1",
                 "an old key that was longer than the new one ... " + key.pem, 0400);
        EXPECT_EQ(sb.run({"--get-key", "127.0.0.1:8080"}).status, 0);
        EXPECT_EQ(sb.read(kKeyDir + "/127.0.0.1"), key.pem);

        // A key name that is not a plain file name is refused; nothing is
        // written anywhere.
        const std::string kNameRule =
            ": a key name must be a file name without '/' or control characters (and not "
            "empty, '.', '..' or of the form '.keldra-XXXXXX')\nFailed to save key file\n";
        for (const char* name : {"../escaped", "..", "sub/key", ""}) {
            SCOPED_TRACE(name);
            Result r = sb.run({"--get-key", "127.0.0.1", "--key-filename", name});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Invalid key name '" + std::string(name) + "'" + kNameRule);
        }
        // The same for a name taken from the address: a host called "..".
        sb.write("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 ..\n");
        Result derived = sb.run({"--get-key", "http://..:8080"});
        EXPECT_EQ(derived.status, 1);
        EXPECT_EQ(derived.out, "Invalid key name '..'" + kNameRule);
        EXPECT_FALSE(sb.exists("/usr/sbin/keldra/conf/escaped"));
        EXPECT_EQ(sb.list(kKeyDir), (std::vector<std::string>{"127.0.0.1", "primary"}));
    });
}

TEST(KeysFetch, RefusedPortsFetchNothing) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        e2e::KeyWebServer web;
        ASSERT_TRUE(web.start(sb, e2e::makeServerKey(sb).pem));
        const char* addresses[] = {
            "127.0.0.1:0",
            "127.0.0.1:",
            "127.0.0.1:abc",
            "https://127.0.0.1:-443",
            "127.0.0.1:65616",            // port 80 if cut to 16 bits
            "https://127.0.0.1:66979/x",  // 443 if cut to 16 bits
            "HTTPS://127.0.0.1",          // a scheme in capitals is none: the port is empty
        };
        for (const char* address : addresses) {
            SCOPED_TRACE(address);
            Result r = sb.run({"--get-key", address});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Invalid value for port.\n" + kUnableMessage);
            EXPECT_EQ(r.err, "");
        }
        EXPECT_TRUE(sb.list(kKeyDir).empty());
        EXPECT_EQ(web.accessLog(sb), "");
    });
}

// Each failure of a fetch prints its reason, the run fails and no key is
// left behind.
TEST(KeysFetch, FailuresLeaveNoKey) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        e2e::KeyWebServer web;
        ASSERT_TRUE(web.start(sb, "HTTP error page without any key\n"));
        // A server that reads the request and resets the connection.
        e2e::FaultScript resetScript;
        resetScript.reset = true;
        e2e::FaultServer reset(9100, resetScript);
        ASSERT_TRUE(reset.listening());
        const std::string strace = "/usr/bin/strace";
        struct Case {
            std::vector<std::string> command;  // the tool's arguments, or a whole command line
            std::string out;
        };
        // strace makes one system call of the tool fail. The leak checker
        // cannot run under ptrace, so it is off for these runs.
        auto under = [&](const std::string& syscall, const std::string& error) {
            return std::vector<std::string>{"/usr/bin/env",
                                            "ASAN_OPTIONS=detect_leaks=0",
                                            strace,
                                            "-f",
                                            "-o",
                                            "/dev/null",
                                            "-e",
                                            "trace=" + syscall,
                                            "-e",
                                            "inject=" + syscall + ":error=" + error,
                                            e2e::toolPath(),
                                            "--get-key",
                                            "127.0.0.1"};
        };
        const Case cases[] = {
            {{"--get-key", "nosuchhost.test"}, "Couldnt connect to remote host\n" + kUnableMessage},
            {{"--get-key", "127.0.0.1:9"}, "Couldnt connect to remote host\n" + kUnableMessage},
            {{"--get-key", "https://keyserver.test:9"},
             "Couldnt connect to remote host\n" + kUnableMessage},
            {{"--get-key", "https://127.0.0.1:80"}, "SSL connect error\n" + kUnableMessage},
            {{"--get-key", "127.0.0.1:9100"}, "Failed to read data from socket\n" + kUnableMessage},
            // A reply without a key block, over either protocol.
            {{"--get-key", "127.0.0.1"}, kUnableMessage},
            {{"--get-key", "https://127.0.0.1"}, kUnableMessage},
            {under("socket", "EMFILE"), "Couldn't create socket\n" + kUnableMessage},
            {under("sendto", "EPIPE"), "Failed to write data to socket\n" + kUnableMessage},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command.back());
            Result r =
                c.command.front().starts_with("/") ? sb.runProgram(c.command) : sb.run(c.command);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");  // nothing on standard error, no sanitizer report
            EXPECT_TRUE(sb.list(kKeyDir).empty());
        }
    });
}

}  // namespace
