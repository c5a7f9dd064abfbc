// The maxmemory line of conf/server.conf, replaced in a scratch base
// directory: the file ends up as withMaxMemory's text, with the setting in
// place of every maxmemory line, and replacing again changes nothing.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/setup_options.h"
#include "fuzz_check.h"
#include "serverconf/memory_ceiling.h"
#include "serverconf/memory_figures.h"

namespace {

constexpr uint64_t kMegabytes = 3072;
constexpr int kSaved = 0;
constexpr int kNoPattern = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    auto updated = keldra::withMaxMemory(content, kMegabytes);
    if (updated) {
        FUZZ_CHECK(updated->find("maxmemory=3072\n") != std::string::npos);
        // Lines are only replaced, never added or merged, so a second
        // replacement finds the same lines.
        FUZZ_CHECK(keldra::withMaxMemory(*updated, kMegabytes) == updated);
        auto other = keldra::withMaxMemory(*updated, 512);
        FUZZ_CHECK(other && keldra::withMaxMemory(*other, kMegabytes) == updated);
    }

    const std::string& base = keldra::fuzz::scratchDirectory();
    std::string conf = base + "/conf";
    std::string path = conf + "/server.conf";
    ::mkdir(conf.c_str(), 0755);
    FUZZ_CHECK(keldra::fuzz::writeScratchFile(path, content));
    keldra::resetOptions();
    keldra::options().workingDirOverride = base;
    int code = keldra::saveHeapSize(kMegabytes);
    bool ok = false;
    std::string after = keldra::fuzz::readScratchFile(path, ok);
    FUZZ_CHECK(ok);
    if (updated) {
        FUZZ_CHECK(code == kSaved);
        FUZZ_CHECK(after == *updated);
    } else {
        FUZZ_CHECK(code == kNoPattern);
        FUZZ_CHECK(after == content);
    }
    // No temporary file of the write is left behind. The file stays for the
    // next input, which replaces it.
    FUZZ_CHECK(keldra::fuzz::listDirectory(conf) == "server.conf\n");
    return 0;
}
