// The first line of modules.dep, as fgets reads it into the tool's line
// buffer: the module it names is the text before the first ":", under the
// kernel's module directory unless absolute.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kmod/kernel_identity.h"

namespace {

constexpr size_t kDepLineBytes = 1024;
const std::string kRelease = "6.1.0-18-amd64";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    // The line as the reader sees it: up to and including the first line
    // feed, at most the buffer's size less its terminator.
    std::string_view firstLine(content);
    size_t newline = firstLine.find('\n');
    size_t end = newline == std::string_view::npos ? firstLine.size() : newline + 1;
    firstLine = firstLine.substr(0, std::min(end, kDepLineBytes - 1));
    std::string_view text = firstLine.substr(0, firstLine.find('\0'));

    auto module = keldra::depFileModule(firstLine, kRelease);
    FUZZ_CHECK(module.has_value() == (text.find(':') != std::string_view::npos));
    if (module) {
        std::string named(text.substr(0, text.find(':')));
        if (named.empty() || named.starts_with('/')) {
            FUZZ_CHECK(*module == named);
        } else {
            FUZZ_CHECK(*module == "/lib/modules/" + kRelease + "/" + named);
        }
        FUZZ_CHECK(module->find('\n') == std::string::npos);
    }
    // Modules of a 2.4 kernel carry no vermagic.
    FUZZ_CHECK(!keldra::depFileModule(firstLine, "2.4.37-smp"));
    return 0;
}
