// Running the real keldra-buildd inside the end-to-end sandbox and talking
// to it as its clients do: certificates and the service's process come from
// the end-to-end harness (build_service.h); TLS exchanges go through the
// product's own connection layer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "build_service.h"
#include "net/tls.h"
#include "sandbox.h"

namespace buildd {

// PEM files in the sandbox, made by the end-to-end harness's PKI maker. The
// service's certificate names localhost and 127.0.0.1; the client
// certificates ("buildd test client", "intruder client") come from two
// unrelated CAs.
struct Pki {
    std::string caPem;           // the CA the service trusts for clients
    std::string servicePem;      // service key then certificate, signed by caPem's CA
    std::string clientPem;       // client certificate and key, signed by caPem's CA
    std::string otherClientPem;  // client certificate and key of another CA
};
// Makes the files below `dir`; records a failure when openssl fails.
Pki makePki(e2e::Sandbox& sb, const std::string& dir);

// The text of a file in the sandbox ("" when missing).
inline std::string readFile(const std::string& path) { return e2e::readFileText(path); }

// keldra-buildd as a child process with its files under /tmp/buildd, on a
// free port unless the arguments name one.
class Buildd : public e2e::BuilddProcess {
public:
    bool start(const std::vector<std::string>& args) {
        return BuilddProcess::start("/tmp/buildd", args);
    }
};

// The cache and work directories of a site in the tests.
inline const std::string kCache = "/tmp/site/cache";
inline const std::string kWork = "/tmp/site/work";

// The options of a site: its certificate, client CA, cache and work
// directories, then `more`.
inline std::vector<std::string> siteArgs(const Pki& pki, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--cert",      pki.servicePem, "--client-ca", pki.caPem,
                                  "--cache-dir", kCache,         "--work-dir",  kWork};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The path of the binary under test.
inline const char* binaryPath() { return e2e::builddPath(); }

// One request on a fresh TLS connection, read until the service ends it.
struct Exchange {
    bool connected = false;  // the TCP connection was made
    bool handshake = false;  // the TLS handshake succeeded on the client's side
    std::string reply;       // every byte received
    keldra::net::TlsReadStatus end = keldra::net::TlsReadStatus::Failed;  // how the reading ended
};

// A client identity (key and certificate PEM, empty: none) that verifies
// the service against `caPem` as 127.0.0.1.
struct Client {
    std::string identityPem;
    std::string caPem;
};
Exchange exchange(int port, const Client& client, const std::string& request);

// "GET <path> HTTP/1.0\r\nHost: <host>\r\n\r\n\r\n", as the tool sends it.
std::string toolGet(const std::string& path);

// A reply cut into its parts.
struct Reply {
    std::string statusLine;  // without CR LF
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // "" when absent
};
Reply parseReply(const std::string& bytes);

}  // namespace buildd
