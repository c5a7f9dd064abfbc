/*
 * Reads and rewrites conf/web.properties under the server working directory, keeping its values in
 * the single WebListenerSettings object that webListenerSettings() returns. Each setter first
 * rereads the file into that object, so the keys it does not change are written back as they were
 * read. It then checks the port, stores it, and writes the whole file through
 * replaceFileAtomically. A read result of -1 stops a setter before anything is written. A result
 * of 0 lets it go on from whatever the object already holds.
 */
#include "serverconf/web_listener.h"

#include <cstring>

#include "core/components.h"
#include "core/console.h"
#include "core/setup_options.h"
#include "serverconf/port_probe.h"
#include "util/text_file.h"
#include "serverconf/web_properties.h"
#include "util/atomic_file.h"
#include "util/numbers.h"

namespace keldra {
namespace {

constexpr const char* kWebPropertiesName = "conf/web.properties";
constexpr const char* kNoWorkingDir = "ERROR: Could not determine Orvix Server Working directory\n";
// With neither kKeepExistingMode nor kExactMode in the flags, the umask is removed from this mode:
// a umask of 022 gives 0644.
constexpr mode_t kNewSettingsMode = 0666;

const char* listenerOwner() { return isConsoleInstalled() ? "Enterprise Console" : "Orvix Server"; }

// The port text read as a setter takes it, or 0 after printing why it is
// refused.
int acceptablePort(const char* text) {
    // The range test comes before the probe, so "0" or "40000" is refused without running the
    // probe at all.
    int port = leadingInt(text);
    if (port > kMaxServerPort || port < 1) {
        consolePrint("port argument must be between 1 and %d\n", kMaxServerPort);
        return 0;
    }
    // The probe runs also with --force, which only overrides its answer.
    if (portInUse(port) != 0 && !options().force) {
        consolePrint("Port %d is in use. Use --force to override\n", port);
        return 0;
    }
    return port;
}

}  // namespace

WebListenerSettings& webListenerSettings() {
    static WebListenerSettings settings;
    return settings;
}

void resetWebListenerSettings() { webListenerSettings() = WebListenerSettings{}; }

// Parses into the shared object without resetting it first, so keys the file lacks keep their
// current values (the defaults at start-up or after resetWebListenerSettings).
int ReadJettyConfig() {
    debugPrint("ReadJettyConfig");
    auto path = pathUnderWorkingDir(kWebPropertiesName);
    if (!path) {
        consolePrint("%s", kNoWorkingDir);
        return 0;
    }
    TextFileFailure why;
    auto text = readTextFile(*path, &why);
    if (!text) {
        if (why.opened) {
            // Not a regular file, too large or failing part-way: refused,
            // so that no setter replaces it with defaults.
            consolePrint("Could not read %s\n", why.text.c_str());
            return -1;
        }
        // The file could not be opened: the settings keep their current values, and a setter then
        // writes a new file from them.
        return 0;
    }
    parseWebProperties(*text, webListenerSettings());
    return 1;
}

int WriteServerConfig() {
    auto base = getWorkingDir();
    if (!base) {
        consolePrint("%s", kNoWorkingDir);
        return 0;
    }
    // The working directory is looked up again here rather than reused from the read, and the same
    // base fills in an absent keystore path.
    std::string path = *base + "/" + kWebPropertiesName;
    std::string content = formatWebProperties(webListenerSettings(), *base);
    AtomicWriteResult written = replaceFileAtomically(path, content, kNewSettingsMode);
    if (!written.ok) {
        debugPrint("Failed to open outfile");
        // The reason goes to the debug output here and to standard error through
        // printWriteFailure.
        debugPrint("%s", failureText(written).c_str());
        printWriteFailure(written);
        return 0;
    }
    debugPrint("Successfully wrote file");
    return 1;
}

// Rereads the file on each call. If it could not be opened (0), the port reported is the object's
// current value, for example "80" from the defaults.
std::optional<std::string> getConfiguredHttpPort() {
    if (ReadJettyConfig() < 0) {
        return std::nullopt;
    }
    return std::to_string(webListenerSettings().httpListenPort);
}

std::optional<std::string> getConfiguredHttpsPort() {
    if (ReadJettyConfig() < 0) {
        return std::nullopt;
    }
    return std::to_string(webListenerSettings().sslListenPort);
}

int setHttpPort(const char* portText) {
    if (portText == nullptr) {
        consolePrint("server port cannot be null\n");
        return 0;
    }
    // Reading before writing keeps a file refused with -1 untouched and carries its other keys
    // into the rewrite.
    if (ReadJettyConfig() < 0) {
        return 0;
    }
    int port = acceptablePort(portText);
    if (port == 0) {
        return 0;
    }
    // Announced only after the port is accepted, unlike in setHttpsPort.
    consolePrint("Attempting to set HTTP port for %s\n", listenerOwner());
    webListenerSettings().httpListenPort = port;
    int ret = WriteServerConfig();
    debugPrint("ret (WriteServerConfig()=%d", ret);
    if (ret == 0) {
        debugPrint("failed to write data");
        return 0;
    }
    return 1;
}

int setHttpsPort(const char* portText) {
    debugPrint("setHttpsPort");
    if (portText == nullptr) {
        consolePrint("server port cannot be null\n");
        return 0;
    }
    // Announced before the port is read, so also when it is then refused.
    consolePrint("Attempting to set HTTPS port for %s\n", listenerOwner());
    if (ReadJettyConfig() < 0) {
        return 0;
    }
    int port = acceptablePort(portText);
    if (port == 0) {
        return 0;
    }
    debugPrint("Setting http port for server: %s", portText);
    webListenerSettings().sslListenPort = port;
    int ret = WriteServerConfig();
    debugPrint("ret (WriteServerConfig()=%d", ret);
    if (ret == 0) {
        return 0;
    }
    debugPrint("returning success");
    return 1;
}

int touchConfigCheck(const std::string& path) {
    // The whole file becomes the single byte "1" with no line end, under the same mode rules. The
    // path is used as given, not placed under the working directory.
    AtomicWriteResult written = replaceFileAtomically(path, "1", kNewSettingsMode);
    if (!written.ok) {
        debugPrint("%s", failureText(written).c_str());
        printWriteFailure(written);
        return 0;
    }
    return 1;
}

}  // namespace keldra
