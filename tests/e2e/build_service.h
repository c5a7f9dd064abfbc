// The real stand-in build service, keldra-buildd, inside a sandbox: its
// credentials, cache and log, and certificate authorities made by the test
// for services the tool must refuse or for a site's own identities.
// keldra-build, the tool's default service host, is 127.0.0.1 here.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "sandbox.h"

namespace e2e {

// The repository's development credentials: the CA that signed both sides,
// the service's key and certificate (localhost, keldra-build, 127.0.0.1)
// and the tool's client key and certificate, which the tool embeds.
std::string devCaPem();
std::string devServicePem();
std::string devClientPem();

// Writes /etc/hosts mapping localhost, keldra-build and `extraNames` to
// 127.0.0.1, and points the resolver at loopback, so nothing leaves the
// sandbox.
void mapServiceHosts(Sandbox& sb, const std::vector<std::string>& extraNames = {});

// A fresh certificate authority made with the openssl command, with a
// service certificate for localhost, keldra-build and 127.0.0.1 and a
// client certificate, all signed by it. Paths of PEM files in the sandbox.
struct TestPki {
    std::string caPem;       // the CA's certificate
    std::string servicePem;  // the service's private key, then its certificate
    std::string clientPem;   // the client's certificate, then its private key
};
// Records a failure when openssl fails. `dir` is created.
TestPki makePki(Sandbox& sb, const std::string& dir, const std::string& name);

enum class ModuleType { Backupdriver, Lumo };

struct ServiceSettings {
    int port = 443;
    std::string scenario;                // empty: normal replies
    std::string preparedDir;             // empty: none
    std::string certPem;                 // empty: the development service credentials
    std::string clientCaPem;             // empty: the development CA
    std::vector<std::string> extraArgs;  // more options, after the others

    ServiceSettings& onPort(int value) { return port = value, *this; }
    ServiceSettings& withScenario(std::string value) { return scenario = std::move(value), *this; }
    ServiceSettings& withPrepared(std::string dir) { return preparedDir = std::move(dir), *this; }
    ServiceSettings& withCert(std::string pem) { return certPem = std::move(pem), *this; }
    ServiceSettings& withClientCa(std::string pem) { return clientCaPem = std::move(pem), *this; }
    ServiceSettings& withArgs(std::vector<std::string> args) {
        return extraArgs = std::move(args), *this;
    }
};

// The text of a file ("" when it is missing or unreadable).
std::string readFileText(const std::string& path);

// The keldra-buildd binary under test.
const char* builddPath();

// keldra-buildd as a child process of the test, with its port file, log and
// standard error in a directory of its own. It is stopped (SIGTERM, then
// SIGKILL after 10 s) when the object goes, and also when the test's
// process ends first.
class BuilddProcess {
public:
    BuilddProcess() = default;
    ~BuilddProcess();
    BuilddProcess(const BuilddProcess&) = delete;
    BuilddProcess& operator=(const BuilddProcess&) = delete;

    // Starts it with `args` plus --port-file and --log in `dir` (created),
    // and --port 0 unless `args` name a port; waits until the port file
    // names the port it listens on. False (with a recorded failure) when it
    // does not come up within 10 s.
    bool start(const std::string& dir, const std::vector<std::string>& args);
    // SIGTERM, then its exit status (-1 when it did not end within 10 s).
    int stop();
    // SIGTERM only; wait() collects the exit status.
    void terminate();
    int wait();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    int port() const { return port_; }
    std::string log() const { return readFileText(logPath_); }
    // Waits up to `seconds` until the log holds `text`.
    bool logShows(const std::string& text, int seconds = 5) const;
    // The command line it was started with.
    const std::vector<std::string>& argv() const { return argv_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string logPath_;
    std::vector<std::string> argv_;
};

// keldra-buildd on 127.0.0.1, with its files under /tmp/buildd-<port>. It
// builds modules from the repository's sample driver. It is stopped when
// the object goes.
class BuildService {
public:
    explicit BuildService(ServiceSettings settings = {});

    // Lays out the files, starts the service and waits until it accepts
    // connections. Records a failure and returns false when it does not.
    bool start(Sandbox& sb);

    // Puts `module` into the cache for the kernel whose /proc/version line
    // is `procVersionLine`, under `name` (empty: the module's own name).
    // Works whether or not the service runs. Records a failure on error.
    bool cacheAdd(Sandbox& sb, const std::string& module, const std::string& procVersionLine,
                  ModuleType type, bool beta, const std::string& name = "") const;

    // The service's log as it stands.
    std::string log() const;

    // A request the service answered, as its log line shows it.
    struct Request {
        std::string subject;      // the client certificate's subject
        std::string requestLine;  // "GET /index.php"
        std::string status;       // "200", or "-" when no reply was sent
        std::string bytes;        // how many bytes the reply had, head included
        std::string note;         // the rest of the line: cache hit or miss, scenario
    };
    // The requests logged so far; first waits (a few seconds at most) until
    // there are at least `atLeast`.
    std::vector<Request> requests(size_t atLeast = 0) const;
    // Waits (a few seconds at most) until the log holds `text`.
    bool logShows(const std::string& text) const;

    int port() const { return settings_.port; }
    const std::string& dir() const { return dir_; }
    BuilddProcess& process() { return process_; }

private:
    ServiceSettings settings_;
    std::string dir_;
    BuilddProcess process_;
};

}  // namespace e2e
