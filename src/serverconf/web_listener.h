// The server's web listener settings in "conf/web.properties" and the marker
// files that record what this tool changed.
#pragma once

#include <optional>
#include <string>

namespace keldra {

inline constexpr int kMaxServerPort = 32767;

struct WebListenerSettings {
    bool httpEnabled = true;
    int httpListenPort = 80;
    int httpMaxConnections = 100;
    bool sslEnabled = true;
    int sslListenPort = 443;
    int sslMaxConnections = 100;
    std::optional<std::string> sslKeystore;
};

WebListenerSettings& webListenerSettings();
void resetWebListenerSettings();

// 1 = read, 0 = no base directory or cannot open, -1 = the file is there but
// is not a regular file, is too large or fails part-way (message printed).
int ReadJettyConfig();

int WriteServerConfig();  // 1 = written, 0 = failure (its reason on standard error)

std::optional<std::string> getConfiguredHttpPort();
std::optional<std::string> getConfiguredHttpsPort();

// 1 = success, 0 = failure.
int setHttpPort(const char* port);
int setHttpsPort(const char* port);

// Writes "1" into a marker file: 1 = written, 0 = failure.
int touchConfigCheck(const std::string& path);

}  // namespace keldra
