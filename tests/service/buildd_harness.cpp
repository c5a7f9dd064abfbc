/*
 * Test helpers for talking to a running build service over TLS. makePki creates the site's
 * certificates plus a client certificate from a second authority. exchange sends one raw HTTP
 * request over a verified TLS connection and collects every byte until the server stops.
 * parseReply splits those bytes into status line, headers and body for Reply::header to search.
 * Each exchange opens a new connection, so nothing carries between calls.
 */
#include "buildd_harness.h"

#include <gtest/gtest.h>

#include <sstream>

#include "net/connect.h"

namespace buildd {

Pki makePki(e2e::Sandbox& sb, const std::string& dir) {
    e2e::TestPki site = e2e::makePki(sb, dir, "buildd test");
    e2e::TestPki other = e2e::makePki(sb, dir + "/other", "intruder");
    // The fourth value is a client certificate from the separate "intruder" authority rather than
    // the site's own.
    return Pki{site.caPem, site.servicePem, site.clientPem, other.clientPem};
}

Exchange exchange(int port, const Client& client, const std::string& request) {
    namespace net = keldra::net;
    Exchange result;
    net::Connection connection = net::connect_host("127.0.0.1", port, 5);
    if (!connection) {
        return result;
    }
    result.connected = true;
    int fd = connection.fd.get();
    net::setReceiveTimeout(fd, 10);
    net::setSendTimeout(fd, 10);

    net::TlsClientOptions options;
    options.verifyPeer = true;
    options.trustPem = readFile(client.caPem);
    // An empty identity path sends no client certificate.
    options.credentialsPem = client.identityPem.empty() ? "" : readFile(client.identityPem);
    options.serverName = "127.0.0.1";
    net::TlsSetupError setup = net::TlsSetupError::None;
    net::TlsContext context = net::TlsContext::client(options, setup);
    EXPECT_TRUE(context) << "client context: " << static_cast<int>(setup);
    net::TlsHandshake handshake;
    net::TlsSession session = net::TlsSession::connect(context, fd, options, handshake);
    if (!session) {
        net::clearTlsErrors();
        return result;
    }
    result.handshake = true;
    if (session.writeAll(request)) {
        char buffer[16384];
        // Reads until a status other than data or retry, which is kept in end; only a clean close
        // is answered with a TLS shutdown.
        for (;;) {
            net::TlsRead read = session.read(buffer, sizeof buffer);
            if (read.status == net::TlsReadStatus::Data) {
                result.reply.append(buffer, read.bytes);
                continue;
            }
            if (read.status == net::TlsReadStatus::Retry) {
                continue;
            }
            result.end = read.status;
            break;
        }
        if (result.end == net::TlsReadStatus::CleanClose) {
            session.shutdown();
        }
    }
    // Clears the thread's TLS error queue so a failed exchange leaves nothing behind for the next
    // one.
    net::clearTlsErrors();
    return result;
}

std::string toolGet(const std::string& path) {
    return "GET " + path + " HTTP/1.0\r\nHost: keldra-build\r\n\r\n\r\n";
}

std::string Reply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

Reply parseReply(const std::string& bytes) {
    Reply reply;
    size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return reply;
    }
    reply.body = bytes.substr(headEnd + 4);
    // The head keeps its last CRLF so every header line, like the status line, ends in a CR to
    // drop; a reply with no blank line gives an empty Reply.
    std::istringstream lines(bytes.substr(0, headEnd + 2));
    std::string line;
    std::getline(lines, line);
    reply.statusLine = line.substr(0, line.size() - 1);
    while (std::getline(lines, line)) {
        line.pop_back();  // the CR
        // Lines without ": " are dropped, and header returns the first exact, case-sensitive match
        // or an empty string.
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    return reply;
}

}  // namespace buildd
