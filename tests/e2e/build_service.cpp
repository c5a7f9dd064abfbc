#include "build_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string credential(const char* name) {
    std::string path = std::string(KELDRA_SOURCE_DIR) + "/credentials/" + name;
    std::string pem = slurp(path);
    EXPECT_FALSE(pem.empty()) << "development credential " << path << " is missing";
    return pem;
}

// True once `pid` has exited (it is left for the sandbox to reap).
bool hasExited(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Repeats `check` for a few seconds until it holds.
template <typename Check>
bool eventually(Check check) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The text inside the next pair of double quotes of `line` from `from`;
// `from` moves past the pair, or becomes npos when there is none.
std::string quoted(const std::string& line, size_t& from) {
    size_t open = line.find('"', from);
    size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) {
        from = std::string::npos;
        return {};
    }
    from = close + 1;
    return line.substr(open + 1, close - open - 1);
}

void openssl(Sandbox& sb, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result result = sb.runProgram(argv);
    EXPECT_EQ(result.status, 0) << "openssl " << args.front() << " failed: " << result.err;
}

}  // namespace

std::string devCaPem() { return credential("ca.pem"); }
std::string devServicePem() { return credential("service.pem"); }
std::string devClientPem() { return credential("client.pem"); }

void mapServiceHosts(Sandbox& sb, const std::vector<std::string>& extraNames) {
    std::string hosts = "127.0.0.1 localhost\n127.0.0.1 keldra-build\n";
    for (const std::string& name : extraNames) {
        hosts += "127.0.0.1 " + name + "\n";
    }
    sb.write("/etc/hosts", hosts);
    sb.write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
}

TestPki makePki(Sandbox& sb, const std::string& dir, const std::string& name) {
    sb.mkdirs(dir);
    const std::string ca = dir + "/ca";
    const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    openssl(sb,
            with({"req", "-x509", "-days", "2", "-subj", "/CN=" + name + " CA", "-keyout",
                  ca + ".key", "-out", ca + ".pem", "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 ecKey));
    // Signs a certificate for `leaf` with the CA, with the extensions given.
    auto issue = [&](const std::string& leaf, const std::string& subject,
                     const std::string& extensions) {
        sb.write(leaf + ".ext", extensions);
        openssl(sb, with({"req", "-subj", "/CN=" + subject, "-keyout", leaf + ".key", "-out",
                          leaf + ".csr"},
                         ecKey));
        openssl(sb, {"x509", "-req", "-in", leaf + ".csr", "-CA", ca + ".pem", "-CAkey",
                     ca + ".key", "-set_serial", "2", "-days", "2", "-extfile", leaf + ".ext",
                     "-out", leaf + ".crt"});
    };
    const std::string service = dir + "/service";
    issue(service, "keldra-build",
          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
          "subjectAltName=DNS:localhost,DNS:keldra-build,IP:127.0.0.1\n");
    const std::string client = dir + "/client";
    issue(client, name + " client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");

    TestPki pki{ca + ".pem", service + ".pem", client + ".pem"};
    sb.write(pki.servicePem, slurp(service + ".key") + slurp(service + ".crt"));
    // The client's file has its certificate first: either order is valid.
    sb.write(pki.clientPem, slurp(client + ".crt") + slurp(client + ".key"), 0600);
    return pki;
}

BuildService::BuildService(ServiceSettings settings)
    : settings_(std::move(settings)), dir_("/tmp/buildd-" + std::to_string(settings_.port)) {}

bool BuildService::start(Sandbox& sb) {
    sb.mkdirs(dir_ + "/cache");
    sb.mkdirs(dir_ + "/work");
    std::string cert = settings_.certPem;
    if (cert.empty()) {
        cert = dir_ + "/service.pem";
        sb.write(cert, devServicePem(), 0600);
    }
    std::string clientCa = settings_.clientCaPem;
    if (clientCa.empty()) {
        clientCa = dir_ + "/client-ca.pem";
        sb.write(clientCa, devCaPem());
    }
    std::vector<std::string> argv{KELDRA_BUILDD_BIN,
                                  "--port",
                                  std::to_string(settings_.port),
                                  "--cert",
                                  cert,
                                  "--client-ca",
                                  clientCa,
                                  "--cache-dir",
                                  dir_ + "/cache",
                                  "--work-dir",
                                  dir_ + "/work",
                                  "--log",
                                  dir_ + "/service.log"};
    if (!settings_.scenario.empty()) {
        argv.insert(argv.end(), {"--scenario", settings_.scenario});
    }
    if (!settings_.preparedDir.empty()) {
        argv.insert(argv.end(), {"--prepared-dir", settings_.preparedDir});
    }
    pid_t pid = sb.start(argv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pid <= 0 || hasExited(pid)) {
            ADD_FAILURE() << "keldra-buildd on port " << settings_.port
                          << " ended at start-up; its log:\n"
                          << log();
            return false;
        }
        // Up once its log says it listens and a connection is accepted.
        if (log().find(" listening on ") != std::string::npos &&
            sb.waitForPort(settings_.port, 100)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "keldra-buildd did not listen on port " << settings_.port
                  << " within 10 s; its log:\n"
                  << log();
    return false;
}

bool BuildService::cacheAdd(Sandbox& sb, const std::string& module,
                            const std::string& procVersionLine, ModuleType type, bool beta,
                            const std::string& name) const {
    static int counter = 0;
    std::string procVersion = dir_ + "/proc-version-" + std::to_string(++counter);
    sb.write(procVersion, procVersionLine + "\n");
    std::vector<std::string> argv{KELDRA_BUILDD_BIN,
                                  "--cache-add",
                                  module,
                                  "--cache-dir",
                                  dir_ + "/cache",
                                  "--module-type",
                                  type == ModuleType::Lumo ? "lumo" : "backupdriver",
                                  "--proc-version",
                                  procVersion};
    if (beta) {
        argv.push_back("--beta");
    }
    if (!name.empty()) {
        argv.insert(argv.end(), {"--name", name});
    }
    Result added = sb.runProgram(argv);
    EXPECT_EQ(added.status, 0) << "keldra-buildd --cache-add " << module << ": " << added.err;
    return added.status == 0;
}

std::string BuildService::log() const { return slurp(dir_ + "/service.log"); }

std::vector<BuildService::Request> BuildService::requests(size_t atLeast) const {
    std::vector<Request> found;
    auto collect = [&] {
        found.clear();
        std::istringstream lines(log());
        std::string line;
        while (std::getline(lines, line)) {
            // <time> <peer> "<subject>" "<request line>" <status> <bytes> <ms>ms[ <note>]
            size_t at = 0;
            Request request;
            request.subject = quoted(line, at);
            if (at == std::string::npos) {
                continue;
            }
            request.requestLine = quoted(line, at);
            if (at == std::string::npos || request.requestLine == "-") {
                continue;
            }
            std::istringstream rest(line.substr(at));
            std::string milliseconds;
            rest >> request.status >> request.bytes >> milliseconds;
            std::getline(rest >> std::ws, request.note);
            found.push_back(request);
        }
        return found.size() >= atLeast;
    };
    if (!eventually(collect)) {
        ADD_FAILURE() << "the service logged " << found.size() << " requests, expected at least "
                      << atLeast << "; its log:\n"
                      << log();
    }
    return found;
}

bool BuildService::logShows(const std::string& text) const {
    return eventually([&] { return log().find(text) != std::string::npos; });
}

}  // namespace e2e
