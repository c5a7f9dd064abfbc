#include "serverconf/memory_ceiling.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "core/components.h"
#include "core/console.h"
#include "core/system_identity.h"
#include "serverconf/memory_figures.h"
#include "util/text_file.h"
#include "util/atomic_file.h"
#include "util/numbers.h"

namespace keldra {
namespace {

constexpr const char* kMeminfoPath = "/proc/meminfo";
constexpr const char* kServerConfName = "conf/server.conf";
constexpr mode_t kNewSettingsMode = 0666;

enum SaveResult {
    kSaved = 0,
    kNoWorkingDir = 1,
    kCannotOpen = 2,
    kCannotWrite = 3,
    kNoPattern = 4
};

const char* saveFailureMessage(int code) {
    switch (code) {
    case kNoWorkingDir:
        return "Could not write to configuration file. Could not determine Orvix Server Working "
               "directory, current changes would not be saved";
    case kCannotOpen:
        return "Could not write to configuration file. Could not open the file, current changes "
               "would not be saved";
    case kCannotWrite:
        return "Could not write to configuration file. Error writing to the file, current changes "
               "would not be saved";
    default:
        return "Could not write to configuration file. Pattern not found in the file, current "
               "changes would not be saved";
    }
}

uint64_t unitBytes(std::string_view value) {
    if (value.find_first_of("gG") != std::string_view::npos) {
        return uint64_t{1} << 30;
    }
    if (value.find_first_of("mM") != std::string_view::npos) {
        return uint64_t{1} << 20;
    }
    if (value.find_first_of("kK") != std::string_view::npos) {
        return uint64_t{1} << 10;
    }
    return 0;
}

}  // namespace

uint64_t parseMemoryValue(std::string_view value) {
    uint64_t multiplier = unitBytes(value);
    if (multiplier == 0) {
        printLine("No units for memory allocation specified. Please specify memory in g/m/k ");
        return 0;
    }
    // A negative number stands for a huge unsigned amount.
    uint64_t number = static_cast<uint64_t>(leadingInteger(value));
    if (number > std::numeric_limits<uint64_t>::max() / multiplier) {
        // More bytes than 64 bits hold: the largest amount, which every
        // ceiling refuses, rather than a wrapped-around small one.
        debugPrint("memory value does not fit 64 bits");
        return std::numeric_limits<uint64_t>::max();
    }
    uint64_t bytes = number * multiplier;
    if (bytes == 0) {
        consolePrint("Conversion error");
        return 0;
    }
    return bytes / kBytesPerMb;
}

uint64_t getSystemMemoryMb() {
    auto meminfo = readTextFile(kMeminfoPath);
    if (!meminfo) {
        consolePrint("Failed to open %s\n", kMeminfoPath);
        return 0;
    }
    return memTotalMb(*meminfo);
}

uint64_t maxAllowedMemoryMb() {
    return memoryCeilingMb(getSystemMemoryMb(), systemIdentity().machine);
}

int saveHeapSize(uint64_t megabytes) {
    debugPrint("saveHeapSize");
    auto path = pathUnderWorkingDir(kServerConfName);
    if (!path) {
        consolePrint("ERROR: Could not determine Orvix Server Working directory\n");
        return kNoWorkingDir;
    }
    TextFileFailure why;
    auto conf = readTextFile(*path, &why);
    if (!conf) {
        debugPrint("open %s: %s", path->c_str(), std::strerror(errno));
        if (why.opened) {
            consolePrint("Could not read %s\n", why.text.c_str());
        }
        return kCannotOpen;
    }
    // The replacement is made beside the file: a directory that cannot take
    // it fails like a file that cannot be opened, before the content counts.
    std::string directory = path->substr(0, path->rfind('/'));
    if (::access(directory.c_str(), W_OK) != 0) {
        debugPrint("open %s: %s", directory.c_str(), std::strerror(errno));
        return kCannotOpen;
    }
    // The new file is the old text with its setting lines swapped, written
    // piece by piece, so a large file is never held twice.
    const std::string setting = maxMemorySetting(megabytes);
    std::vector<std::string_view> parts = maxMemoryParts(*conf, setting);
    if (parts.empty()) {
        return kNoPattern;
    }
    // The new content goes to a temporary file beside the old one and only
    // a complete, flushed file replaces it.
    AtomicWriteResult written = replaceFileAtomically(*path, parts, kNewSettingsMode);
    if (!written.ok) {
        debugPrint("%s", failureText(written).c_str());
        printWriteFailure(written);
        return written.step == "open" ? kCannotOpen : kCannotWrite;
    }
    return kSaved;
}

int setServerMaxMemory(const char* value) {
    uint64_t systemMb = getSystemMemoryMb();
    uint64_t megabytes = parseMemoryValue(value);
    if (megabytes < kMinServerMemoryMb) {
        consolePrint("memory specified must be greater than %u %s \n ",
                     static_cast<unsigned>(kMinServerMemoryMb), "mb");
        return 0;
    }
    uint64_t ceiling = maxAllowedMemoryMb();
    if (ceiling < megabytes) {
        consolePrint("memory specified must be smaller than %" PRIu64 " %s \n ", ceiling, "mb");
        return 0;
    }
    debugPrint("parsed_mem: %" PRIu64, megabytes);
    debugPrint("system_mem: %" PRIu64, systemMb);
    debugPrint("MaxAllowed_Mem: %" PRIu64, ceiling);
    int code = saveHeapSize(megabytes);
    if (code == kSaved) {
        return 1;
    }
    printLine(saveFailureMessage(code));
    return 0;
}

}  // namespace keldra
