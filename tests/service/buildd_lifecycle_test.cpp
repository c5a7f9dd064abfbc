// keldra-buildd end to end, continued: build jobs from upload to download or
// failure, start-up errors, a clean stop with a request in flight, and fault
// scenarios as they travel over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "buildd_harness.h"
#include "net/connect.h"
#include "service/scenarios.h"
#include "upload_form.h"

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

using keldra::service::testing::toolForm;
using keldra::service::testing::toolUpload;

// Returns the text of an HTML comment of the form "<!-- MARKER: text -->" in a page body. When the
// marker is absent it returns "(none)", so a comparison fails with a readable value instead of an
// empty string.
std::string comment(const std::string& body, const std::string& marker) {
    size_t start = body.find("<!-- " + marker + ": ");
    if (start == std::string::npos) {
        return "(none)";
    }
    // Skips "<!-- ", the marker and ": ". For "STATUS" that is 6 + 7 = 13 characters, so start
    // lands just after "<!-- STATUS: ".
    start += marker.size() + 7;
    // The length is the distance to the next " -->" after start. If there is none, find gives npos
    // and substr takes the rest of the body.
    return body.substr(start, body.find(" -->", start) - start);
}

// Uploads and follows the status pages until one is not a status page;
// returns that last reply and the job's id.
buildd::Reply followBuild(int port, const Client& client, std::string& job) {
    // The form carries 120000 bytes of 'f'. UploadFollowedToTheDownload compares the stored upload
    // with exactly this content, so the two sizes must change together.
    Exchange accepted = exchange(port, client, toolUpload(toolForm(std::string(120000, 'f'))));
    buildd::Reply forward = parseReply(accepted.reply);
    // On failure the whole raw reply is printed, not just the parsed status line.
    EXPECT_EQ(forward.statusLine, "HTTP/1.1 302 Found") << accepted.reply;
    // The client needs a header line after Location.
    EXPECT_EQ(forward.headers.front().first, "Location");
    // At least two headers: Location, and the line after it that the comment above asks for.
    EXPECT_GE(forward.headers.size(), 2u);
    std::string location = forward.header("Location");
    EXPECT_TRUE(location.starts_with("/status.php?job=")) << location;
    // The job id is everything after the first '='. A Location of "/status.php?job=" followed by
    // 32 characters gives a 32-character id, which the next check expects.
    job = location.substr(location.find('=') + 1);
    EXPECT_EQ(job.size(), 32u);

    // Each loop iteration makes one status request, and successive polls must report these stages
    // in this order with these percentages. The test therefore expects one stage per poll.
    const char* stages[][2] = {
        {"Queued", "5"}, {"Unpacking kernel headers", "25"}, {"Compiling module", "60"}};
    for (const auto& [status, percent] : stages) {
        // Labels any failure in this iteration with the stage being checked.
        SCOPED_TRACE(status);
        Exchange page = exchange(port, client, toolGet(location));
        buildd::Reply reply = parseReply(page.reply);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(comment(reply.body, "STATUS"), status);
        EXPECT_EQ(comment(reply.body, "PERCENT"), percent);
        // Every stage reports the same average time of 90 and points back to the page's own URL.
        EXPECT_EQ(comment(reply.body, "AVGTIME"), "90");
        EXPECT_EQ(comment(reply.body, "URL"), location);
        // Each comment on a line of its own.
        EXPECT_NE(reply.body.find("\n<!-- STATUS: " + std::string(status) + " -->\n<!-- PERCENT: "),
                  std::string::npos);
    }
    // A fourth request follows the last stage. Whatever it returns is left to the caller to check:
    // a redirect to the download, or a failure page.
    return parseReply(exchange(port, client, toolGet(location)).reply);
}

// The build result is prepared in advance: the module under --prepared-dir, 40000 bytes of 'K', is
// what the job hands back. Its file name becomes the attachment name.
TEST(BuilddJobs, UploadFollowedToTheDownload) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        const std::string module(40000, 'K');
        sb.write("/tmp/prepared/keldra_sample.ko", module);
        Buildd service;
        ASSERT_TRUE(service.start(siteArgs(pki, {"--prepared-dir", "/tmp/prepared"})));
        Client client{pki.clientPem, pki.caPem};

        std::string job;
        // followBuild also fills in job, which the checks below use for the work directory and the
        // download path.
        buildd::Reply done = followBuild(service.port(), client, job);
        EXPECT_EQ(done.statusLine, "HTTP/1.1 302 Found");
        EXPECT_EQ(done.header("Location"), "/download.php?job=" + job);
        // The upload is kept, byte for byte, in the job's directory under the work directory.
        EXPECT_EQ(buildd::readFile(kWork + "/jobs/" + job + "/upload"), std::string(120000, 'f'));

        buildd::Reply download =
            parseReply(exchange(service.port(), client, toolGet("/download.php?job=" + job)).reply);
        EXPECT_EQ(download.statusLine, "HTTP/1.1 200 OK");
        // Headers are checked by position: the disposition comes first and the length of 40000
        // second.
        EXPECT_EQ(download.headers.at(0).second, "attachment; filename=keldra_sample.ko");
        EXPECT_EQ(download.headers.at(1).second, "40000");
        EXPECT_TRUE(download.body == module);
        // Downloading removes the job's directory, so a second download of the same id finds
        // nothing and gets 404.
        EXPECT_FALSE(sb.exists(kWork + "/jobs/" + job));
        Exchange again = exchange(service.port(), client, toolGet("/download.php?job=" + job));
        EXPECT_EQ(parseReply(again.reply).statusLine, "HTTP/1.1 404 Not Found");
        EXPECT_TRUE(service.logShows("job " + job + " downloaded keldra_sample.ko"));
        // stop() returns the exit status, and 0 means the service shut down normally.
        EXPECT_EQ(service.stop(), 0);
    });
}

// The prepared directory holds failure.txt instead of a module. Its text must appear on the final
// page, wrapped in <pre>.
TEST(BuilddJobs, FailedBuildsExplainThemselves) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        Client client{pki.clientPem, pki.caPem};
        sb.write("/tmp/failing/failure.txt", "make[1]: *** [Makefile:1949: /tmp/m] Error 2\n");
        struct Case {
            const char* name;
            std::vector<std::string> args;
            std::string explanation;
        };
        // Each case starts its own service, so further prepared directories can be added as
        // entries here.
        const Case cases[] = {
            {"failure.txt",
             {"--prepared-dir", "/tmp/failing"},
             "<pre>\nmake[1]: *** [Makefile:1949: /tmp/m] Error 2\n</pre>"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Buildd service;
            ASSERT_TRUE(service.start(siteArgs(pki, c.args)));
            std::string job;
            buildd::Reply failed = followBuild(service.port(), client, job);
            // A failure is reported as a 200 page that is no longer a status page, so the STATUS
            // comment must be gone.
            EXPECT_EQ(failed.statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(failed.body.find("<!-- STATUS:"), std::string::npos);
            EXPECT_NE(failed.body.find(c.explanation), std::string::npos) << failed.body;
            // A failed job leaves no directory behind either.
            EXPECT_FALSE(sb.exists(kWork + "/jobs/" + job));
            EXPECT_EQ(service.stop(), 0);
        }
    });
}

TEST(BuilddJobs, JobsOlderThanTheRetentionGo) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        Buildd service;
        // A retention of 1 lets the job expire while the test watches. The expiry is observed
        // through the service's log line.
        ASSERT_TRUE(service.start(siteArgs(pki, {"--job-retention", "1"})));
        Client client{pki.clientPem, pki.caPem};
        buildd::Reply accepted =
            parseReply(exchange(service.port(), client, toolUpload(toolForm("no package"))).reply);
        std::string location = accepted.header("Location");
        std::string job = location.substr(location.find('=') + 1);
        // The directory must be seen to exist first, or its later absence would prove nothing.
        ASSERT_TRUE(sb.exists(kWork + "/jobs/" + job)) << location;
        ASSERT_TRUE(service.logShows("removed 1 expired build job(s)")) << service.log();
        EXPECT_FALSE(sb.exists(kWork + "/jobs/" + job));
        Exchange status = exchange(service.port(), client, toolGet(location));
        EXPECT_EQ(parseReply(status.reply).statusLine, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(service.stop(), 0);
    });
}

// Every bad invocation must fail with one stderr line prefixed by the program's name. The exit
// status is 2 for errors in the arguments themselves, and 1 for errors found while setting up:
// files, users, the socket or the work directory.
TEST(BuilddStartUp, ClearErrors) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        // A certificate without its key, a text that is no PEM, an empty file.
        sb.write("/tmp/bad/cert-only.pem", buildd::readFile("/tmp/pki/service.crt"));
        sb.write("/tmp/bad/garbage.pem", "not a certificate\n");
        sb.write("/tmp/bad/empty.pem", "");
        // This running service supplies the busy port and the work directory already in use for
        // the last cases. It must survive every case untouched.
        Buildd running;
        ASSERT_TRUE(running.start(siteArgs(pki)));
        const std::string busy = std::to_string(running.port());

        struct Case {
            std::vector<std::string> args;
            int status;
            std::string message;
        };
        const Case cases[] = {
            {{"--frob"}, 2, "unknown option '--frob'"},
            {{"--port", "70000"}, 2, "invalid value '70000' for --port"},
            {{"--port", "-1"}, 2, "invalid value '-1' for --port"},
            {{"--max-clients", "0"}, 2, "invalid value '0' for --max-clients"},
            {{"--max-upload", "12k"}, 2, "invalid value '12k' for --max-upload"},
            {{"--scenario", "sometimes"}, 2, "unknown scenario 'sometimes'"},
            {{"--cert"}, 2, "option '--cert' needs a value"},
            {{"--beta"}, 2, "--beta is only used with --cache-add"},
            {{"stray"}, 2, "unexpected argument 'stray'"},
            {siteArgs(pki, {"--cert", "/tmp/bad/missing.pem"}), 1,
             "cannot read the certificate file /tmp/bad/missing.pem: No such file or directory"},
            {siteArgs(pki, {"--cert", "/tmp/bad/cert-only.pem"}), 1,
             "/tmp/bad/cert-only.pem: no usable private key"},
            {siteArgs(pki, {"--cert", "/tmp/bad/garbage.pem"}), 1,
             "/tmp/bad/garbage.pem: no usable certificate"},
            {siteArgs(pki, {"--client-ca", "/tmp/bad/garbage.pem"}), 1,
             "/tmp/bad/garbage.pem: no usable CA certificate"},
            {siteArgs(pki, {"--client-ca", "/tmp/bad/empty.pem"}), 1,
             "the client CA file /tmp/bad/empty.pem is empty"},
            {siteArgs(pki, {"--prepared-dir", "/tmp/bad/empty.pem"}), 1,
             "prepared results directory /tmp/bad/empty.pem: not a directory"},
            {{"--build-timeout", "0"}, 2, "invalid value '0' for --build-timeout"},
            {{"--max-builds", "65"}, 2, "invalid value '65' for --max-builds"},
            {{"--build-memory", "1000"}, 2, "invalid value '1000' for --build-memory"},
            {{"--max-unpacked", "2G"}, 2, "invalid value '2G' for --max-unpacked"},
            {{"--cache-add", "/tmp/m.ko", "--max-builds", "1"},
             2,
             "--max-builds is not used with --cache-add"},
            {siteArgs(pki, {"--build-user", "no-such-user"}), 1,
             "the build user no-such-user does not exist"},
            {siteArgs(pki, {"--build-user", "root"}), 1, "the build user root is root"},
            {siteArgs(pki, {"--port", busy}), 1,
             "cannot listen on 127.0.0.1:" + busy + ": Address already in use"},
            {siteArgs(pki, {"--listen", "127.0.0.256"}), 1, "cannot listen on 127.0.0.256:443"},
            {siteArgs(pki, {"--port", "0"}), 1,
             "the work directory " + kWork + " is in use by another keldra-buildd"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            // argv[0] is the binary under test, followed by the case's own arguments.
            std::vector<std::string> argv{buildd::binaryPath()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            e2e::Result result = sb.runProgram(argv);
            EXPECT_EQ(result.status, c.status) << result.err;
            EXPECT_TRUE(result.err.starts_with("keldra-buildd: ")) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            // Exactly one newline: the message is a single line with no usage text after it.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
        // The one already listening was not disturbed.
        Exchange index =
            exchange(running.port(), {pki.clientPem, pki.caPem}, toolGet("/index.php"));
        EXPECT_EQ(parseReply(index.reply).statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(running.stop(), 0);

        // Help must name every option with the placeholders and defaults listed here. Renaming an
        // option or changing a default means updating this list.
        e2e::Result help = sb.runProgram({buildd::binaryPath(), "--help"});
        EXPECT_EQ(help.status, 0);
        for (const char* option : {"--listen ADDR",
                                   "--port N",
                                   "--port-file",
                                   "--cert PEM",
                                   "--client-ca PEM",
                                   "--cache-dir",
                                   "--work-dir",
                                   "--max-clients",
                                   "--max-upload",
                                   "--job-retention",
                                   "--prepared-dir",
                                   "--scenario",
                                   "--log",
                                   "--cache-add",
                                   "--module-type",
                                   "--beta",
                                   "--proc-version",
                                   "--kernel-version",
                                   "--name",
                                   "--version",
                                   "--module-source DIR",
                                   "--host-headers DIR",
                                   "--build-user NAME",
                                   "--build-timeout SECS",
                                   "--build-memory BYTES",
                                   "--max-builds N",
                                   "--max-unpacked BYTES",
                                   "--max-members N",
                                   "(default nobody)",
                                   "(default 600)",
                                   "(default /usr/src)",
                                   "(default 127.0.0.1)",
                                   "(default 443)",
                                   "(default 536870912)",
                                   "(default 3600)",
                                   "(default 256)",
                                   "attachment-path-name"}) {
            EXPECT_NE(help.out.find(option), std::string::npos) << option;
        }
        e2e::Result version = sb.runProgram({buildd::binaryPath(), "--version"});
        EXPECT_EQ(version.status, 0);
        // The version text must begin with the program's name and a space.
        EXPECT_TRUE(version.out.starts_with("keldra-buildd ")) << version.out;
    });
}

// SIGTERM arrives while a request is half sent. The service must refuse new connections, finish
// that one exchange and then exit with 0.
TEST(BuilddStop, FinishesTheRequestInFlight) {
    e2e::inSandbox([](Sandbox& sb) {
        namespace net = keldra::net;
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        Buildd service;
        ASSERT_TRUE(service.start(siteArgs(pki)));

        // Half a request on a verified connection, then SIGTERM.
        net::Connection connection = net::connect_host("127.0.0.1", service.port(), 5);
        ASSERT_TRUE(connection);
        // Bounds each read, so a service that never answers fails the test instead of hanging it.
        net::setReceiveTimeout(connection.fd.get(), 10);
        net::TlsClientOptions options;
        options.credentialsPem = buildd::readFile(pki.clientPem);
        net::TlsSetupError setup = net::TlsSetupError::None;
        net::TlsContext context = net::TlsContext::client(options, setup);
        net::TlsHandshake handshake;
        net::TlsSession session =
            net::TlsSession::connect(context, connection.fd.get(), options, handshake);
        ASSERT_TRUE(session);
        const std::string request = toolGet("/index.php");
        // Only the first 10 bytes go out before the signal, so the request is still incomplete
        // when the service starts stopping.
        ASSERT_TRUE(session.writeAll(request.substr(0, 10)));
        service.terminate();
        // This log line also counts the connection as in flight. Waiting for it ensures the
        // service has begun stopping before new connections are tried.
        ASSERT_TRUE(service.logShows("stopping: no new connections; 1 connection(s) in flight"))
            << service.log();

        // No new connections now, but the one in flight is answered whole.
        EXPECT_FALSE(net::connect_host("127.0.0.1", service.port(), 2));
        ASSERT_TRUE(session.writeAll(request.substr(10)));
        std::string reply;
        char buffer[4096];
        net::TlsRead read;
        // Reads until the status is anything but Data. That final status must be a clean TLS
        // close.
        while ((read = session.read(buffer, sizeof buffer)).status == net::TlsReadStatus::Data) {
            reply.append(buffer, read.bytes);
        }
        EXPECT_EQ(read.status, net::TlsReadStatus::CleanClose);
        EXPECT_EQ(parseReply(reply).statusLine, "HTTP/1.1 200 OK");
        session.shutdown();
        // The session is released before the descriptor it reads from is closed.
        session = net::TlsSession();
        connection.fd.reset();
        // wait() returns the exit status once the process ends on its own after SIGTERM.
        EXPECT_EQ(service.wait(), 0);
        EXPECT_TRUE(service.log().ends_with(" stopped\n")) << service.log();
    });
}

// Each scenario makes the service misbehave in one particular way on the wire. The test checks
// what a client then receives and how the TLS stream ends.
TEST(BuilddScenarios, FaultsOnTheWire) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        Client client{pki.clientPem, pki.caPem};
        const std::string lookup =
            toolGet("/cache-module.php?md5=" + std::string(32, '0') + "&go=1&cmajor=3&nd=1&beta=0");
        struct Case {
            const char* scenario;
            std::string request;
            uint64_t replyBytes;  // 0: not checked
            std::string startsWith;
            TlsReadStatus end;
        };
        const Case cases[] = {
            {"reply-at-limit", lookup, keldra::service::kClientReplyLimit,
             "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=scenario.ko\r\n",
             TlsReadStatus::CleanClose},
            {"oversize-reply", lookup, keldra::service::kClientReplyLimit + 1,
             "HTTP/1.1 200 OK\r\n", TlsReadStatus::CleanClose},
            {"no-close-alert", toolGet("/index.php"), 0, "HTTP/1.1 200 OK\r\n",
             TlsReadStatus::AbruptClose},
            {"wrong-protocol", toolGet("/index.php"), 0, "HTTP/1.0 200 OK\r\n",
             TlsReadStatus::CleanClose},
            {"location-last", toolGet("/index.php"), 0, "HTTP/1.1 302 Found\r\n",
             TlsReadStatus::CleanClose},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.scenario);
            Buildd service;
            ASSERT_TRUE(service.start(siteArgs(pki, {"--scenario", c.scenario})));
            Exchange got = exchange(service.port(), client, c.request);
            EXPECT_TRUE(got.reply.starts_with(c.startsWith)) << got.reply.substr(0, 200);
            EXPECT_EQ(got.end, c.end);
            // For sized cases the body is the scenario module, which starts with
            // kScenarioModuleLine. Both branches require Content-Length to match the body as
            // received.
            if (c.replyBytes != 0) {
                EXPECT_EQ(got.reply.size(), c.replyBytes);
                buildd::Reply reply = parseReply(got.reply);
                EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
                EXPECT_TRUE(reply.body.starts_with(keldra::service::kScenarioModuleLine));
            } else {
                buildd::Reply reply = parseReply(got.reply);
                EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
            }
            // "no-close-alert" is the one scenario exempt from the log check.
            EXPECT_TRUE(service.logShows("scenario " + std::string(c.scenario)) ||
                        std::string(c.scenario) == "no-close-alert");
            EXPECT_EQ(service.stop(), 0);
        }
    });
}

}  // namespace
