// Stand-ins for the product's server in the key retrieval tests: nginx (a
// real web server nobody here wrote) serving "/public_info" over HTTP and
// over TLS with a self-signed certificate, and a tiny loopback server of our
// own for the faults a well-behaved web server never shows.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sandbox.h"

namespace e2e {

// A fresh EC public key made with the openssl command, with its fingerprint
// as the openssl command computes it ("SHA256:" and the unpadded base64 of
// the SHA-256 digest of the key's DER form).
struct ServerKey {
    std::string pem;
    std::string fingerprint;
};
ServerKey makeServerKey(Sandbox& sb);

// nginx on 127.0.0.1 answering "/public_info" with `body`: plain HTTP on
// ports 80 and 8080, TLS on 443 and 8443. Stopped with the sandbox.
class KeyWebServer {
public:
    // Records a test failure and returns false when nginx does not come up.
    bool start(Sandbox& sb, std::string_view body);
    // One line per request: "<port> \"<request line>\" host=<Host header>".
    // Waits (a few seconds at most) until the log holds at least `lines` lines.
    std::string accessLog(Sandbox& sb, size_t lines = 0) const;
};

// How the fault server answers each connection.
struct FaultScript {
    bool readRequest = true;  // read the request (up to its blank line) first
    std::string reply;        // what to send
    size_t pieceBytes = 0;    // send in pieces of this size (0: all at once)
    int pieceDelayMs = 0;     // pause between pieces
    bool reset = false;       // end with a reset (RST) instead of a close
    int holdOpenMs = 0;       // keep the connection open this long before closing
    // Speak TLS with this identity (private key and certificate in PEM):
    // the handshake first, then the script inside the TLS connection.
    // Empty: plain TCP.
    std::string tlsIdentityPem;
    bool closeAlert = true;  // over TLS: send the close alert at the end
};

// A private key and a certificate for `name` signed by a CA of its own made
// under `dir`, in one PEM text, as a TLS fault server takes them.
std::string makeTlsIdentity(Sandbox& sb, const std::string& dir, const std::string& name);

// A loopback server on 127.0.0.1:`port` answering every connection by
// `script`, in a child process that lives as long as this object. The
// bytes of the last request are kept for request(). A client that leaves
// early (or a TLS handshake that fails) ends that connection's script.
class FaultServer {
public:
    FaultServer(int port, FaultScript script);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    bool listening() const { return pid_ > 0; }
    // The last request received, as bytes; waits briefly for it.
    std::string request() const;

private:
    pid_t pid_ = -1;
    std::string requestPath_;
};

// A reply of a web server around `body`, with the given line ends.
std::string httpReply(std::string_view body, std::string_view lineEnd = "\r\n",
                      std::string_view status = "200 OK");

}  // namespace e2e
