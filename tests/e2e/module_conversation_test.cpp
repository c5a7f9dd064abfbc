// The build conversation: after an upload the tool follows the service's
// forwards and status pages until a final page, which carries the module or
// the service's explanation. The tool reaches it only after uploading a
// header package, so a probe made of the tool's own code posts a small form
// to the real service and follows its reply (see build_conversation_probe).
#include <gtest/gtest.h>

#include <algorithm>

#include "build_service.h"
#include "module_host.h"
#include "module_output.h"
#include "sandbox.h"

namespace {

using e2e::BuildService;
using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

const std::string kDest = "/tmp/modules";
const std::string kPrepared = "/tmp/prepared";

Result follow(Sandbox& sb, int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{KELDRA_CONVERSATION_PROBE, "--host",
                                  "keldra-build:" + std::to_string(port), "--dest", kDest};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return sb.runProgram(argv);
}

void agentHost(Sandbox& sb) {
    sb.host(Host::Agent);
    e2e::mapServiceHosts(sb);
}

std::vector<std::string> requestLines(const BuildService& service, size_t atLeast) {
    std::vector<std::string> lines;
    for (const auto& request : service.requests(atLeast)) {
        std::string line = request.requestLine + " " + request.status;
        // Job names are random: keep only the page.
        size_t job = line.find("?job=");
        if (job != std::string::npos) {
            line.replace(job, line.find(' ', job) - job, "?job=*");
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(ModuleConversation, StatusPagesAreFollowedToTheModule) {
    e2e::inSandbox([](Sandbox& sb) {
        agentHost(sb);
        sb.mkdirs(kPrepared);
        sb.write(kPrepared + "/backupdriver.ko", e2e::sampleModuleBytes());
        BuildService service(e2e::ServiceSettings().onPort(10443).withPrepared(kPrepared));
        ASSERT_TRUE(service.start(sb));

        Result r = follow(sb, 10443);
        e2e::Console console = e2e::readConsole(r.out);
        EXPECT_EQ(console.text, "\nSaving kernel module to '" + kDest +
                                    "/backupdriver.ko'\nKernel module is now installed.\n"
                                    "Use '/etc/init.d/orvix-agent restart' to load the new "
                                    "driver\n\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The indicator showed each status page's text in turn, then completion.
        std::vector<std::string> shown = console.statuses;
        shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
        EXPECT_EQ(shown, (std::vector<std::string>{"Waiting", "Queued", "Unpacking kernel headers",
                                                   "Compiling module"}));
        EXPECT_EQ(console.completions, 1);
        EXPECT_EQ(sb.list(kDest), std::vector<std::string>{"backupdriver.ko"});
        EXPECT_TRUE(sb.read(kDest + "/backupdriver.ko") == e2e::sampleModuleBytes());
        EXPECT_EQ(
            requestLines(service, 6),
            (std::vector<std::string>{"POST /process.php 302", "GET /status.php?job=* 200",
                                      "GET /status.php?job=* 200", "GET /status.php?job=* 200",
                                      "GET /status.php?job=* 302", "GET /download.php?job=* 200"}));

        // Silent: nothing at all, the module all the same.
        sb.remove(kDest);
        Result silent = follow(sb, 10443, {"--silent"});
        EXPECT_EQ(silent.out, "");
        EXPECT_EQ(silent.status, 0);
        EXPECT_TRUE(sb.read(kDest + "/backupdriver.ko") == e2e::sampleModuleBytes());

        // The trace names each status comment the service sent.
        sb.remove(kDest);
        Result traced = follow(sb, 10443, {"--debug"});
        EXPECT_EQ(traced.status, 0);
        for (const char* line :
             {"debug: status_text = Compiling module\n", "debug: percent_text = 60\n",
              "debug: avg_text = 90\n", "debug: Forwarding to '/download.php?job="}) {
            EXPECT_NE(traced.out.find(line), std::string::npos) << line;
        }
    });
}

TEST(ModuleConversation, AFinalPageWithoutAModuleIsShownAndFails) {
    e2e::inSandbox([](Sandbox& sb) {
        agentHost(sb);
        sb.mkdirs(kPrepared);
        sb.write(kPrepared + "/failure.txt", "make: *** [keldra_sample.o] Error 1\n");
        BuildService service(e2e::ServiceSettings().onPort(10443).withPrepared(kPrepared));
        ASSERT_TRUE(service.start(sb));

        Result r = follow(sb, 10443);
        std::string text = e2e::withoutSpinner(r.out);
        // The service's own words, as it sent them, then the line end.
        EXPECT_NE(text.find("The module build failed"), std::string::npos) << text;
        EXPECT_NE(text.find("make: *** [keldra_sample.o] Error 1"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("</html>\n\n") || text.ends_with("</html>\r\n\n")) << text;
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(sb.exists(kDest));
    });
}

TEST(ModuleConversation, FaultsEndTheConversationWithNothingInstalled) {
    struct Case {
        std::string scenario;
        std::string out;  // standard output without the indicator
        std::string err;
    };
    const std::vector<Case> cases = {
        // The upload itself refused or answered outside the vocabulary.
        {"bad-request", "unknown return '400'\n", ""},
        {"unknown-status", "unknown return '0'\n", ""},
        // A 404 while following status pages is the service's internal error.
        {"not-found-mid", "", "internal error.\n\n"},
        // A status page must say where to ask next.
        {"status-no-url", "\nThe build service sent a status page without a URL to follow\n", ""},
        {"location-last", "", "Location header malformed\n"},
        {"wrong-protocol", "", "Invalid header returned from server\n"},
    };
    e2e::inSandbox([&](Sandbox& sb) {
        agentHost(sb);
        sb.mkdirs(kPrepared);
        sb.write(kPrepared + "/backupdriver.ko", e2e::sampleModuleBytes());
        int port = 10000;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.scenario);
            BuildService service(e2e::ServiceSettings()
                                     .onPort(++port)
                                     .withScenario(c.scenario)
                                     .withPrepared(kPrepared));
            ASSERT_TRUE(service.start(sb));
            Result r = follow(sb, port);
            EXPECT_EQ(e2e::withoutSpinner(r.out), c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(sb.exists(kDest));
        }
    });
}

}  // namespace
