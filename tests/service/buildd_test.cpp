// keldra-buildd end to end: the real binary inside a private network
// namespace, real TLS clients with certificates made for each case.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "buildd_harness.h"
#include "net/connect.h"
#include "service/routes.h"
#include "service/scenarios.h"
#include "util/md5_hex.h"

namespace {

using buildd::Buildd;
using buildd::Client;
using buildd::Exchange;
using buildd::exchange;
using buildd::makePki;
using buildd::parseReply;
using buildd::siteArgs;
using buildd::toolGet;
using e2e::Sandbox;
using keldra::net::TlsReadStatus;

using buildd::kCache;
using buildd::kWork;
const std::string kKernelLine =
    "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) #1 SMP";

// Hex MD5 of a text. These tests key lookups by the digest of the kernel version line, and the
// cache slot directory is named by the same digest.
std::string md5Of(const std::string& text) {
    return keldra::md5Hex(text.data(), static_cast<int>(text.size()));
}

// Builds the short lookup the tool sends. For example, (md5, 3, 0) gives
// "/cache-module.php?md5=<md5>&go=1&cmajor=3&nd=1&beta=0". In these tests, type 3 finds modules
// added as backupdriver and type 4 those added as lumo.
std::string lookupPath(const std::string& kernelMd5, int moduleType, int beta) {
    return "/cache-module.php?md5=" + kernelMd5 + "&go=1&cmajor=" + std::to_string(moduleType) +
           "&nd=1&beta=" + std::to_string(beta);
}

// Bytes that look like nothing in particular, so a mix-up shows.
std::string moduleBytes(size_t size, char seed) {
    // Each byte is bits 16 to 23 of a running state, which starts from the seed and is advanced by
    // a multiply and an add. The same size and seed always give the same bytes, so the expected
    // module can be rebuilt for comparison.
    std::string bytes(size, '\0');
    unsigned state = static_cast<unsigned char>(seed);
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Each request gets its own connection: first the index page, then malformed or refused requests.
// Every reply must carry a matching Content-Length and "Connection: close", and end with a clean
// TLS close.
TEST(Buildd, AnswersEachRequestOnItsOwnConnection) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        Buildd service;
        // --max-upload is kept at 4096, so the 60000-byte body in the last case exceeds it.
        ASSERT_TRUE(service.start(siteArgs(pki, {"--max-upload", "4096"})));
        Client client{pki.clientPem, pki.caPem};
        EXPECT_TRUE(service.logShows(" listening on 127.0.0.1:" + std::to_string(service.port())));

        // The connection test, as the tool sends it (an extra CR LF included).
        Exchange index = exchange(service.port(), client, toolGet("/index.php"));
        keldra::service::Reply expected = keldra::service::indexReply();
        // Compared byte for byte with the reply the service code builds: head, then body.
        EXPECT_EQ(index.reply, expected.head + expected.body);
        EXPECT_EQ(index.end, TlsReadStatus::CleanClose);
        // An access-log line holds the client's CN in quotes, the request line, the status and the
        // reply size in bytes.
        EXPECT_TRUE(service.logShows("\"CN=buildd test client\" \"GET /index.php\" 200 " +
                                     std::to_string(index.reply.size()) + " "));

        struct Case {
            const char* name;
            std::string request;
            std::string statusLine;
        };
        const std::string md5 = md5Of(kKernelLine);
        // The upper-case digest and the "../../etc" job id show the rules for input: a digest with
        // upper-case letters gets 400, while a job id of the wrong form gets 404 like an unknown
        // job.
        const Case cases[] = {
            {"unknown page", toolGet("/admin.php"), "HTTP/1.1 404 Not Found"},
            {"lookup with a bad type", toolGet(lookupPath(md5, 7, 0)), "HTTP/1.1 400 Bad Request"},
            {"lookup with an upper-case digest",
             toolGet("/cache-module.php?md5=" + std::string(32, 'F') + "&cmajor=3&beta=0"),
             "HTTP/1.1 400 Bad Request"},
            {"status of an unknown job", toolGet("/status.php?job=" + std::string(32, 'e')),
             "HTTP/1.1 404 Not Found"},
            {"malformed job id", toolGet("/download.php?job=../../etc"), "HTTP/1.1 404 Not Found"},
            {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
            {"head over 16 KiB",
             "GET /index.php HTTP/1.0\r\nX-Pad: " + std::string(17000, 'a') + "\r\n\r\n",
             "HTTP/1.1 400 Bad Request"},
            {"upload without a length", "POST /process.php HTTP/1.1\r\nHost: h\r\n\r\nabc",
             "HTTP/1.1 400 Bad Request"},
            // The whole body is sent although the service refuses it: the
            // reply must still arrive intact.
            {"upload over --max-upload",
             "POST /process.php HTTP/1.1\r\nContent-Length: 60000\r\n\r\n" +
                 std::string(60000, 'u'),
             "HTTP/1.1 400 Bad Request"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Exchange answer = exchange(service.port(), client, c.request);
            buildd::Reply reply = parseReply(answer.reply);
            EXPECT_EQ(reply.statusLine, c.statusLine) << answer.reply;
            // An absent header reads as "", which never equals a number, so a missing
            // Content-Length also fails, even for an empty body.
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
            EXPECT_EQ(reply.header("Connection"), "close");
            EXPECT_EQ(answer.end, TlsReadStatus::CleanClose);
        }
        EXPECT_EQ(service.stop(), 0);
        EXPECT_TRUE(service.log().find(" stopped\n") != std::string::npos) << service.log();
    });
}

// A lookup misses, then a module is added by a separate cache-add invocation while the service
// runs. The same lookup then hits without a restart.
TEST(Buildd, LookupMissThenCacheAddThenHit) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        Buildd service;
        ASSERT_TRUE(service.start(siteArgs(pki)));
        Client client{pki.clientPem, pki.caPem};
        const std::string md5 = md5Of(kKernelLine);
        // The module fingerprint sent as mod_md5 in the long form; the test checks that the log
        // records it.
        const std::string modMd5 = md5Of("6.1.0-18-amd64 SMP mod_unload modversions");

        Exchange miss = exchange(service.port(), client, toolGet(lookupPath(md5, 3, 0)));
        buildd::Reply page = parseReply(miss.reply);
        EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
        // A miss is a 200 page with explanatory text. It is neither a status page nor an
        // attachment.
        EXPECT_NE(page.body.find("No pre-built module exists for this kernel."), std::string::npos);
        EXPECT_EQ(page.body.find("<!-- STATUS:"), std::string::npos);
        EXPECT_EQ(miss.reply.find("filename"), std::string::npos);

        // A site adds a module from the kernel's /proc/version while the
        // service runs.
        const std::string module = moduleBytes(150000, 'k');
        sb.write("/tmp/build/backupdriver.ko", module);
        sb.write("/tmp/build/proc-version", kKernelLine + "\n");
        // Cache-add runs as its own process and exits. It takes the kernel line from the file, so
        // its digest equals md5 above. Type backupdriver without --beta lands in slot "3-0".
        e2e::Result added = sb.runProgram(
            {buildd::binaryPath(), "--cache-add", "/tmp/build/backupdriver.ko", "--cache-dir",
             kCache, "--module-type", "backupdriver", "--proc-version", "/tmp/build/proc-version"});
        EXPECT_EQ(added.status, 0) << added.err;
        // The slot layout is cache directory / kernel digest / "type-beta".
        const std::string slot = kCache + "/" + md5 + "/3-0";
        EXPECT_NE(added.out.find("cached " + slot + "/backupdriver.ko"), std::string::npos)
            << added.out;

        // The long form with the module fingerprint finds it.
        Exchange hit = exchange(service.port(), client,
                                toolGet("/cache-module.php?md5=" + md5 +
                                        "&go=1&cmajor=3&beta=0&nd=1&mod_md5=" + modMd5 + "&gen=1"));
        buildd::Reply attachment = parseReply(hit.reply);
        EXPECT_EQ(attachment.statusLine, "HTTP/1.1 200 OK");
        // This is an ASSERT because the indexing below needs at least three headers.
        ASSERT_GE(attachment.headers.size(), 3u) << hit.reply.substr(0, 300);
        EXPECT_EQ(attachment.headers[0].first, "Content-Disposition");
        EXPECT_EQ(attachment.headers[0].second, "attachment; filename=backupdriver.ko");
        EXPECT_EQ(attachment.headers[1].first, "Content-Length");
        EXPECT_EQ(attachment.headers[1].second, std::to_string(module.size()));
        EXPECT_TRUE(attachment.body == module) << "module bytes differ";
        EXPECT_EQ(hit.end, TlsReadStatus::CleanClose);
        EXPECT_TRUE(service.logShows("hit backupdriver.ko"));
        EXPECT_TRUE(service.logShows("mod_md5=" + modMd5));

        // The module type and beta are part of the key.
        for (const auto& [type, beta] : {std::pair{4, 0}, std::pair{3, 1}}) {
            Exchange other = exchange(service.port(), client, toolGet(lookupPath(md5, type, beta)));
            EXPECT_EQ(other.reply.find("filename"), std::string::npos);
        }
        // A lumo beta module given by its version line and a name of its own.
        sb.write("/tmp/build/l.ko", "lumo module");
        // --kernel-version gives the line directly instead of a file, and --name replaces the
        // module's file name. Type lumo with --beta is then found under type 4, beta 1.
        added = sb.runProgram({buildd::binaryPath(), "--cache-add", "/tmp/build/l.ko",
                               "--cache-dir", kCache, "--module-type", "lumo", "--beta",
                               "--kernel-version", kKernelLine, "--name", "lumo-beta.ko"});
        EXPECT_EQ(added.status, 0) << added.err;
        Exchange lumo = exchange(service.port(), client, toolGet(lookupPath(md5, 4, 1)));
        EXPECT_EQ(parseReply(lumo.reply).header("Content-Disposition"),
                  "attachment; filename=lumo-beta.ko");
        EXPECT_EQ(parseReply(lumo.reply).body, "lumo module");
        EXPECT_EQ(service.stop(), 0);
    });
}

// Each refused cache-add invocation prints one stderr line. The exit status is 2 for argument
// errors and 1 for unreadable files.
TEST(Buildd, CacheAddRefusals) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.write("/tmp/m.ko", "m");
        struct Case {
            std::vector<std::string> args;
            int status;
            std::string message;
        };
        const std::vector<std::string> base{"--cache-add", "/tmp/m.ko", "--cache-dir", kCache};
        // Prefixes the binary and the base cache-add arguments. The last case builds its own argv
        // so that it can name a module file that does not exist.
        auto plus = [&](std::vector<std::string> more) {
            std::vector<std::string> argv{buildd::binaryPath()};
            argv.insert(argv.end(), base.begin(), base.end());
            argv.insert(argv.end(), more.begin(), more.end());
            return argv;
        };
        const Case cases[] = {
            {plus({"--module-type", "lumo", "--kernel-version", "x", "--name", "../evil.ko"}), 2,
             "invalid module file name '../evil.ko'"},
            {plus({"--module-type", "lumo", "--kernel-version", "x", "--name", ".."}), 2,
             "invalid module file name '..'"},
            {plus({"--module-type", "other", "--kernel-version", "x"}), 2,
             "invalid value 'other' for --module-type"},
            {plus({"--kernel-version", "x"}), 2, "needs --module-type"},
            {plus({"--module-type", "lumo"}), 2,
             "exactly one of --proc-version and --kernel-version"},
            {plus({"--module-type", "lumo", "--proc-version", "/tmp/none"}), 1,
             "cannot read /tmp/none: No such file or directory"},
            {plus({"--module-type", "lumo", "--kernel-version", "x", "--port", "1"}), 2,
             "--port is not used with --cache-add"},
            {{buildd::binaryPath(), "--cache-add", "/tmp/gone.ko", "--module-type", "lumo",
              "--kernel-version", "x", "--cache-dir", kCache},
             1,
             "/tmp/gone.ko: No such file or directory"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            e2e::Result result = sb.runProgram(c.args);
            EXPECT_EQ(result.status, c.status) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
        // Most cases name kernel version "x", and none of them may have created a slot for it.
        EXPECT_FALSE(sb.exists(kCache + "/" + md5Of("x")));
    });
}

TEST(Buildd, RefusesClientsWithoutAnAcceptedCertificate) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        Buildd service;
        ASSERT_TRUE(service.start(siteArgs(pki)));
        struct Case {
            const char* name;
            Client client;
            std::string logged;
        };
        const Case cases[] = {
            {"no certificate", {"", pki.caPem}, "handshake refused: no client certificate"},
            {"another CA's certificate",
             {pki.otherClientPem, pki.caPem},
             "handshake refused: client certificate refused: unable to get local issuer "
             "certificate"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Exchange refused = exchange(service.port(), c.client, toolGet("/index.php"));
            // The TCP connection succeeds; the refusal happens in the TLS handshake.
            EXPECT_TRUE(refused.connected);
            EXPECT_EQ(refused.reply, "");
            // The service's alert arrives: a failed read, not a plain close.
            EXPECT_EQ(refused.end, TlsReadStatus::Failed);
            EXPECT_TRUE(service.logShows(c.logged)) << service.log();
        }
        // The service goes on serving certified clients.
        Exchange index =
            exchange(service.port(), {pki.clientPem, pki.caPem}, toolGet("/index.php"));
        EXPECT_EQ(parseReply(index.reply).statusLine, "HTTP/1.1 200 OK");
        // The other CA's client was refused before sending any request, so its CN must never reach
        // the access log.
        EXPECT_EQ(service.log().find("\"CN=intruder client\""), std::string::npos);
        EXPECT_EQ(service.stop(), 0);
    });
}

// Fifty concurrent clients are served while one connection never starts TLS. Every client must get
// its full reply, every request must be logged, and the silent one must not hold anyone up.
TEST(Buildd, FiftyClientsAtOnceWhileOneStaysSilent) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        const std::string module = moduleBytes(300000, 'm');
        sb.write("/tmp/build/m.ko", module);
        e2e::Result added = sb.runProgram({buildd::binaryPath(), "--cache-add", "/tmp/build/m.ko",
                                           "--cache-dir", kCache, "--module-type", "backupdriver",
                                           "--kernel-version", kKernelLine});
        ASSERT_EQ(added.status, 0) << added.err;
        Buildd service;
        ASSERT_TRUE(service.start(siteArgs(pki)));

        // A client that connects and then sends nothing, not even a handshake.
        keldra::net::Connection silent = keldra::net::connect_host("127.0.0.1", service.port(), 5);
        ASSERT_TRUE(silent);

        Client client{pki.clientPem, pki.caPem};
        const std::string lookup = toolGet(lookupPath(md5Of(kKernelLine), 3, 0));
        std::atomic<int> good{0};
        // Each thread writes only its own entry, so the vector needs no lock; the shared count of
        // successes is atomic.
        std::vector<std::string> problems(50);
        std::vector<std::thread> clients;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 50; ++i) {
            clients.emplace_back([&, i] {
                // Even-numbered clients fetch the 300000-byte module and odd-numbered clients
                // fetch the index page.
                bool wantsModule = i % 2 == 0;
                Exchange got =
                    exchange(service.port(), client, wantsModule ? lookup : toolGet("/index.php"));
                buildd::Reply reply = parseReply(got.reply);
                bool ok = got.end == TlsReadStatus::CleanClose &&
                          reply.statusLine == "HTTP/1.1 200 OK" &&
                          (wantsModule ? reply.body == module
                                       : reply.body == keldra::service::indexReply().body);
                if (ok) {
                    ++good;
                } else {
                    problems[i] = "client " + std::to_string(i) + ": " + got.reply.substr(0, 200) +
                                  " (" + std::to_string(got.reply.size()) + " bytes)";
                }
            });
        }
        for (std::thread& thread : clients) {
            thread.join();
        }
        // Measured from before the first thread starts until after the last join.
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(good, 50);
        for (const std::string& problem : problems) {
            EXPECT_EQ(problem, "");
        }
        // Each request is logged once its connection is closed, a moment
        // after the client has its reply.
        auto served = [&] {
            std::string log = service.log();
            size_t lines = 0;
            for (size_t at = log.find("\" 200 "); at != std::string::npos;
                 at = log.find("\" 200 ", at + 1)) {
                ++lines;
            }
            return lines;
        };
        // Polls up to 500 times, 10 ms apart (about 5 s), for the log lines to appear.
        for (int wait = 0; wait < 500 && served() < 50; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(served(), 50u) << service.log();
        // Well within the silent client's 30 s allowance: nobody waited for it.
        EXPECT_LT(took, std::chrono::seconds(15));
        silent.fd.reset();
        // Closing the silent connection ends its pending handshake, and that is logged as a
        // refusal.
        EXPECT_TRUE(service.logShows("handshake refused: connection closed during the handshake"));
        EXPECT_EQ(service.stop(), 0);
    });
}

// At the cap, further clients wait in the listen queue and are served as
// soon as a connection ends.
TEST(Buildd, ClientsBeyondTheCapWaitForAFreeSlot) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        Buildd service;
        ASSERT_TRUE(service.start(siteArgs(pki, {"--max-clients", "1"})));
        // With --max-clients 1, this silent connection occupies the only slot.
        keldra::net::Connection silent = keldra::net::connect_host("127.0.0.1", service.port(), 5);
        ASSERT_TRUE(silent);
        // The silent connection has the only slot once the service took it.
        ASSERT_TRUE(service.logShows(" listening on "));
        // Gives the service time to accept the silent connection before the second client arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        std::atomic<bool> answered{false};
        Exchange waiting;
        std::thread client([&] {
            waiting = exchange(service.port(), {pki.clientPem, pki.caPem}, toolGet("/index.php"));
            answered = true;
        });
        // After 700 ms the second client must still be waiting for a reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_FALSE(answered) << "a second connection was served beyond --max-clients 1";
        // Closing the silent connection frees the slot. join then returns only once the waiting
        // client has been answered.
        silent.fd.reset();
        client.join();
        EXPECT_EQ(parseReply(waiting.reply).statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(service.stop(), 0);
    });
}

// curl, a client nobody here wrote, reads the attachment as the tool must:
// it saves the module under the Content-Disposition name (-OJ).
TEST(Buildd, CurlSavesTheAttachmentUnderItsName) {
    // The test is skipped, not failed, on systems without curl.
    if (::access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/curl is not installed";
    }
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        const std::string module = moduleBytes(70000, 'c');
        sb.write("/tmp/build/m.ko", module);
        e2e::Result added = sb.runProgram(
            {buildd::binaryPath(), "--cache-add", "/tmp/build/m.ko", "--cache-dir", kCache,
             "--module-type", "lumo", "--kernel-version", kKernelLine, "--name", "lumo-6.1.ko"});
        ASSERT_EQ(added.status, 0) << added.err;
        Buildd service;
        ASSERT_TRUE(service.start(siteArgs(pki)));
        // "localhost" matches a name in the service certificate. Type 4 with beta 0 finds the lumo
        // module added above.
        const std::string url = "https://localhost:" + std::to_string(service.port()) +
                                lookupPath(md5Of(kKernelLine), 4, 0);
        sb.mkdirs("/tmp/download");
        // -OJ saves the file in the current directory under the Content-Disposition name, which is
        // why the shell changes into /tmp/download first.
        e2e::Result curl =
            sb.runProgram({"/bin/sh", "-c",
                           "cd /tmp/download && /usr/bin/curl -sS -OJ --cert " + pki.clientPem +
                               " --cacert " + pki.caPem + " '" + url + "'"});
        EXPECT_EQ(curl.status, 0) << curl.err;
        // The directory must hold exactly one file, named after the attachment.
        EXPECT_EQ(sb.list("/tmp/download"), std::vector<std::string>{"lumo-6.1.ko"});
        EXPECT_TRUE(sb.read("/tmp/download/lumo-6.1.ko") == module);

        // Without --cert, the handshake is refused, and curl reports "certificate required".
        e2e::Result refused =
            sb.runProgram({"/usr/bin/curl", "-sS", "-o", "/dev/null", "--cacert", pki.caPem, url});
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find("certificate required"), std::string::npos) << refused.err;
        EXPECT_EQ(service.stop(), 0);
    });
}

}  // namespace
