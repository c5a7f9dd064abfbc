/*
 * Identifies the running kernel and asks the build service whether a prebuilt module matches it.
 * readProcVersion takes the kernel's version line, and moduleVermagic takes the first module named
 * in modules.dep and asks modinfo for its vermagic. lookupPath hashes both into the query path.
 * lookupPrebuiltModule chains these steps, sends the request and returns 1 only when a module was
 * saved.
 */
#include "kmod/kernel_identity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/setup_options.h"
#include "core/system_identity.h"
#include "kmod/build_reply.h"
#include "kmod/service_channel.h"
#include "util/exec.h"
#include "util/handles.h"
#include "util/md5_hex.h"
#include "util/temp_files.h"

namespace keldra {
namespace {

// Line buffer sizes; kDepLineBytes also caps a vermagic at 1023 characters.
constexpr size_t kVersionLineBytes = 4096;
constexpr size_t kDepLineBytes = 1024;

std::string modulesDirectory(const std::string& release) { return "/lib/modules/" + release; }

// The vermagic modinfo reports for `module`, or none.
std::optional<std::string> vermagicOf(const std::string& module) {
    debugPrint("command = %s -F vermagic %s", kModinfoPath, module.c_str());
    ExecResult run = runProgram({kModinfoPath, "-F", "vermagic", module}, ExecOptions{true, true});
    if (!run.started || run.output.empty()) {
        return std::nullopt;
    }
    // Only modinfo's first output line is kept, e.g. "5.15.0 SMP mod_unload \nmore" gives "5.15.0
    // SMP mod_unload ".
    std::string line = run.output.substr(0, run.output.find('\n'));
    return line.substr(0, kDepLineBytes - 1);
}

}  // namespace

std::string readProcVersion() {
    UniqueFile file(std::fopen(kProcVersionPath, "re"));
    if (!file) {
        consolePrint("ERROR: Could not open /proc/version: %s\n", std::strerror(errno));
        // Without the version text no lookup is possible, so the run ends here, after its
        // temporary files are removed.
        removeRegisteredTemporaries();
        std::exit(1);
    }
    // Each read replaces the last; a line longer than the buffer comes in
    // pieces, and the last piece read is what remains.
    char buffer[kVersionLineBytes] = {};
    char piece[kVersionLineBytes];
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
        // The whole array is copied, but fgets always writes a terminator, so buffer holds one
        // string.
        std::memcpy(buffer, piece, sizeof piece);
    }
    std::string text(buffer);
    // Only the text before the first newline is hashed by lookupPath.
    text = text.substr(0, text.find('\n'));
    debugPrint("proc_version = [%s]", text.c_str());
    return text;
}

std::optional<std::string> moduleVermagic() {
    const std::string& release = systemIdentity().release;
    std::string depPath = modulesDirectory(release) + "/modules.dep";
    debugPrint("Opening dep file: ");
    UniqueFile dep(std::fopen(depPath.c_str(), "re"));
    if (!dep) {
        consolePrint("Could not open '%s': %s\n", depPath.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    debugPrint("module file opened");
    debugPrint("reading firse line");
    char line[kDepLineBytes];
    // Only the first line is read; a line over 1023 characters arrives cut, and its colon may be
    // lost.
    if (std::fgets(line, sizeof line, dep.get()) == nullptr) {
        debugPrint("First line was null");
        return std::nullopt;
    }
    debugPrint("First line: %s", line);
    std::optional<std::string> module = depFileModule(line, release);
    if (!module) {
        return std::nullopt;
    }
    return vermagicOf(*module);
}

std::optional<std::string> depFileModule(std::string_view firstLine, const std::string& release) {
    // Cutting at the first NUL lets a whole char buffer be passed in.
    std::string_view line = firstLine.substr(0, firstLine.find('\0'));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        debugPrint("didnt find expected delimiter");
        return std::nullopt;
    }
    // search is used only for the debug trace.
    std::string search(line.substr(colon));
    debugPrint("search=%s", search.c_str());
    // Any release containing "2.4." yields no module, so the lookup goes on without a vermagic.
    if (release.find("2.4.") != std::string::npos) {
        debugPrint("2.4 found, returning unknown vermagic");
        return std::nullopt;
    }
    // modules.dep names modules relative to the kernel's module directory.
    std::string module(line.substr(0, colon));
    // E.g. "kernel/fs/foo.ko" with release "5.15.0" becomes
    // "/lib/modules/5.15.0/kernel/fs/foo.ko"; an absolute or empty name is kept as is.
    if (!module.empty() && module.front() != '/') {
        module = modulesDirectory(release) + "/" + module;
    }
    return module;
}

std::string lookupPath(const std::string& kernelText, const std::optional<std::string>& vermagic,
                       int moduleType, bool beta) {
    // The digest covers the full version line, as readProcVersion returns it.
    std::string kernelDigest = md5Hex(kernelText.data(), static_cast<int>(kernelText.size()));
    char path[4096];
    // With a vermagic, the query also carries mod_md5 and gen=1, and beta comes before them;
    // without one, beta is last.
    if (vermagic) {
        std::string moduleDigest = md5Hex(vermagic->data(), static_cast<int>(vermagic->size()));
        debugPrint("mod_info = %s, mod_md5 = %s\n", vermagic->c_str(), moduleDigest.c_str());
        std::snprintf(path, sizeof path,
                      "/cache-module.php?md5=%s&go=1&cmajor=%d&beta=%d&nd=1&mod_md5=%s&gen=%d",
                      kernelDigest.c_str(), moduleType, beta ? 1 : 0, moduleDigest.c_str(), 1);
    } else {
        std::snprintf(path, sizeof path, "/cache-module.php?md5=%s&go=1&cmajor=%d&nd=1&beta=%d",
                      kernelDigest.c_str(), moduleType, beta ? 1 : 0);
    }
    // snprintf cuts a longer query at 4095 characters.
    return path;
}

int lookupPrebuiltModule() {
    std::string kernelText = readProcVersion();
    std::optional<std::string> vermagic = moduleVermagic();
    const SetupOptions& opts = options();
    std::string path = lookupPath(kernelText, vermagic, opts.moduleType, opts.beta);
    debugPrint("url: %s", path.c_str());
    debugPrint("checking url: '%s'", path.c_str());

    std::string reply;
    // A failed request counts as no prebuilt module, not as an error.
    if (serviceRequest(serviceGetRequest(path, opts.buildHost), reply, true, &moduleStream()) < 0) {
        return 0;
    }
    std::optional<std::string> text;
    // Any status other than 200 also means no module.
    if (parseBuildReply(reply, text) != 200) {
        return 0;
    }
    debugPrint("checking to see if we got something back");
    if (!text) {
        return 0;
    }
    debugPrint("data = %s", text->c_str());
    // Only an installed module counts: a page that merely mentions a file
    // name is not one.
    return moduleSaved() ? 1 : 0;
}

}  // namespace keldra
