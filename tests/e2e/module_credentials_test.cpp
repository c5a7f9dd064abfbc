// A site's own build-service identities: the tool trusts the CA in
// conf/buildservice-ca.pem and presents the key and certificate in
// conf/buildservice-client.pem below its base directory, in place of the
// built-in development ones, and keeps credentials off the disk.
#include <gtest/gtest.h>

#include <sstream>

#include "build_service.h"
#include "module_output.h"
#include "sandbox.h"

namespace {

using e2e::BuildService;
using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

const std::string kCaFile = "/usr/sbin/keldra/conf/buildservice-ca.pem";
const std::string kClientFile = "/usr/sbin/keldra/conf/buildservice-client.pem";
const std::string kChecking = "Checking connection to server\n";

std::string connected(const std::string& host) {
    return kChecking + "Connected successfully to '" + host + "'\n";
}

// The tool refuses a service whose chain does not lead to its anchors. The
// services here send their CA along with their own certificate.
std::string untrusted(const std::string& host) {
    return kChecking +
           "\nSSL connect failed to remote: 1\nCertificate verification failed: self-signed "
           "certificate in certificate chain\nFailed to connect to '" +
           host + "'\n";
}

// The name of the system call a line of strace output shows.
std::string callOf(const std::string& line) {
    size_t start = line.find(' ');
    size_t end = line.find('(');
    if (start == std::string::npos || end == std::string::npos || end < start) {
        return {};
    }
    return line.substr(start + 1, end - start - 1);
}

TEST(ModuleCredentials, SiteIdentitiesWorkOnlyWhenInstalled) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb);
        e2e::TestPki site = e2e::makePki(sb, "/tmp/site", "Site");
        const std::string siteCa = sb.read(site.caPem);
        const std::string siteClient = sb.read(site.clientPem);
        // The site's service accepts only the site's clients.
        BuildService siteService(
            e2e::ServiceSettings().withCert(site.servicePem).withClientCa(site.caPem));
        ASSERT_TRUE(siteService.start(sb));
        BuildService devService(e2e::ServiceSettings().onPort(8443));
        ASSERT_TRUE(devService.start(sb));

        struct Case {
            const char* what;
            bool caFile;
            bool clientFile;
            std::string host;
            std::string out;
            std::string errStart;  // standard error begins with this
            int status;
        };
        // The service checks the client's certificate after the tool's side
        // of the handshake is done, so the tool learns of it when it reads
        // the reply.
        const std::string refusedByService = "SSL read problem\n";
        const Case cases[] = {
            {"built-in identities", false, false, "keldra-build", untrusted("keldra-build"), "", 1},
            {"site client only", false, true, "keldra-build", untrusted("keldra-build"), "", 1},
            {"site CA only", true, false, "keldra-build", kChecking, refusedByService, 1},
            {"both", true, true, "keldra-build", connected("keldra-build"), "", 0},
            // The site's CA replaces the built-in one.
            {"both, development service", true, true, "keldra-build:8443",
             untrusted("keldra-build:8443"), "", 1},
        };
        size_t served = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            sb.remove("/usr/sbin/keldra/conf");
            if (c.caFile) {
                sb.write(kCaFile, siteCa);
            }
            if (c.clientFile) {
                sb.write(kClientFile, siteClient, 0600);
            }
            Result r = sb.run({"--test-connection", "--host", c.host});
            EXPECT_EQ(e2e::withoutSpinner(r.out), c.out);
            EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
            if (c.errStart.empty()) {
                EXPECT_EQ(r.err, "");
            }
            EXPECT_EQ(r.status, c.status);
            if (c.status == 0) {
                ++served;
            }
        }
        EXPECT_TRUE(
            siteService.logShows("handshake refused: client certificate refused: unable to get "
                                 "local issuer certificate"))
            << siteService.log();
        auto requests = siteService.requests(served);
        ASSERT_EQ(requests.size(), 1u) << siteService.log();
        EXPECT_EQ(requests[0].requestLine, "GET /index.php");
        EXPECT_EQ(requests[0].subject, "CN=Site client");
        EXPECT_TRUE(devService.requests().empty()) << devService.log();
    });
}

// The client key is used from memory: no run writes it (or anything else)
// to a file, whether it is built in or the site's.
TEST(ModuleCredentials, NoCredentialFileIsWritten) {
    e2e::inSandbox([](Sandbox& sb) {
        sb.host(Host::Agent);
        e2e::mapServiceHosts(sb);
        BuildService service;
        ASSERT_TRUE(service.start(sb));
        for (bool siteClient : {false, true}) {
            SCOPED_TRACE(siteClient ? "site client file" : "built-in client");
            if (siteClient) {
                sb.write(kClientFile, e2e::devClientPem(), 0600);
            }
            Result r = sb.runProgram({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                                      "/usr/bin/strace", "-f", "-o", "/tmp/files.trace", "-e",
                                      "trace=%file", e2e::toolPath(), "--test-connection"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(e2e::withoutSpinner(r.out), connected("keldra-build"));
            std::istringstream trace(sb.read("/tmp/files.trace"));
            std::string line;
            bool readClientFile = false;
            while (std::getline(trace, line)) {
                EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
                EXPECT_EQ(line.find("O_TMPFILE"), std::string::npos) << line;
                const std::string call = callOf(line);
                for (const char* writing :
                     {"creat", "mkdir", "mkdirat", "rename", "renameat", "renameat2", "link",
                      "linkat", "symlink", "symlinkat"}) {
                    EXPECT_NE(call, writing) << line;
                }
                readClientFile |= line.find(kClientFile) != std::string::npos &&
                                  line.find("O_RDONLY") != std::string::npos;
            }
            EXPECT_EQ(readClientFile, siteClient);
        }
    });
}

}  // namespace
