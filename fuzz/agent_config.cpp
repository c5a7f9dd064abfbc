// The agent's conf/agent_config, read from a scratch base directory: the
// entries put back together are the file, none is longer than the line
// buffer, and a bind address set and saved reads back from the file.
#include "agentconf/agent_config.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agentconf/config_lines.h"
#include "core/setup_options.h"
#include "fuzz_check.h"

namespace {

constexpr const char* kAddress = "192.0.2.17";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    const std::string& base = keldra::fuzz::scratchDirectory();
    std::string conf = base + "/conf";
    std::string path = conf + "/agent_config";
    ::mkdir(conf.c_str(), 0755);
    FUZZ_CHECK(keldra::fuzz::writeScratchFile(path, content));
    keldra::resetOptions();
    keldra::options().workingDirOverride = base;
    keldra::resetAgentConfig();

    FUZZ_CHECK(keldra::loadAgentConfig(path) == 1);
    const std::vector<std::string_view> lines = keldra::configLines();
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        FUZZ_CHECK(!lines[i].empty());
        FUZZ_CHECK(lines[i].size() <= keldra::kAgentConfigPieceBytes);
        FUZZ_CHECK(lines[i].find('\n') == std::string::npos ||
                   lines[i].find('\n') == lines[i].size() - 1);
        FUZZ_CHECK(i + 1 == lines.size() || lines[i].ends_with('\n') ||
                   lines[i].size() == keldra::kAgentConfigPieceBytes);
        joined += lines[i];
    }
    FUZZ_CHECK(joined == content);

    // The first BindTo entry's value, as read from the file.
    auto bound = keldra::readAgentBindAddr();
    for (std::string_view line : lines) {
        if (line.starts_with("BindTo=")) {
            FUZZ_CHECK(bound == keldra::bindValueOf(line));
            break;
        }
    }

    // Saved unchanged, the file keeps its bytes; the old content is kept as
    // the ".bak" copy.
    FUZZ_CHECK(keldra::saveAgentConfig(path) == 1);
    bool ok = false;
    FUZZ_CHECK(keldra::fuzz::readScratchFile(path, ok) == content && ok);
    FUZZ_CHECK(keldra::fuzz::readScratchFile(path + ".bak", ok) == content && ok);

    // A bind address set and saved is what a later run reads.
    FUZZ_CHECK(keldra::setAgentBindAddr(kAddress) == 0);
    keldra::resetAgentConfig();
    FUZZ_CHECK(keldra::readAgentBindAddr() == std::string(kAddress));
    std::string saved = keldra::fuzz::readScratchFile(path, ok);
    FUZZ_CHECK(ok && saved.find(std::string("BindTo=") + kAddress + "\n") != std::string::npos);
    // No temporary file of the writes is left behind.
    FUZZ_CHECK(keldra::fuzz::listDirectory(conf) == "agent_config\nagent_config.bak\n");

    // The files stay for the next input, which replaces them: removing them
    // would double the time each input takes on a disk.
    keldra::resetAgentConfig();
    return 0;
}
