// Running the real keldra-buildd inside the end-to-end sandbox and talking
// to it as its clients do: certificates made by the openssl command, the
// service started on a free loopback port, TLS exchanges through the
// product's own connection layer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "net/tls.h"
#include "sandbox.h"

namespace buildd {

// PEM files in the sandbox. The service's certificate names localhost and
// 127.0.0.1; the client certificates come from two unrelated CAs.
struct Pki {
    std::string caPem;           // the CA the service trusts for clients
    std::string servicePem;      // service key then certificate, signed by caPem's CA
    std::string clientPem;       // client key then certificate, signed by caPem's CA
    std::string otherClientPem;  // client key then certificate of another CA
};
// Makes the files below `dir`; records a failure when openssl fails.
Pki makePki(e2e::Sandbox& sb, const std::string& dir);

// The text of a file in the sandbox ("" when missing).
std::string readFile(const std::string& path);

// keldra-buildd as a child process, its log in a file.
class Buildd {
public:
    Buildd() = default;
    ~Buildd();
    Buildd(const Buildd&) = delete;
    Buildd& operator=(const Buildd&) = delete;

    // Starts it with `args` plus --port 0, --port-file and --log, and waits
    // until the port file names its port. False (with a recorded failure)
    // when it does not come up.
    bool start(const std::vector<std::string>& args);
    // SIGTERM, then its exit status (-1 when it did not end within 10 s).
    int stop();
    // SIGTERM only; wait() collects the exit status.
    void terminate();
    int wait();

    int port() const { return port_; }
    std::string log() const { return readFile(logPath_); }
    // Waits up to 5 s until the log holds `text`.
    bool logShows(const std::string& text) const;
    // The command line it was started with.
    const std::vector<std::string>& argv() const { return argv_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string logPath_;
    std::vector<std::string> argv_;
};

// The path of the binary under test.
const char* binaryPath();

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
