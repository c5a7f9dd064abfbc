#include "kmod/module_retrieval.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/components.h"
#include "core/console.h"
#include "core/setup_options.h"
#include "kmod/build_reply.h"
#include "kmod/distro_scripts.h"
#include "kmod/header_package.h"
#include "kmod/kernel_identity.h"
#include "kmod/service_channel.h"
#include "kmod/spinner.h"
#include "kmod/upload.h"
#include "util/atomic_file.h"
#include "util/handles.h"

namespace keldra {
namespace {

bool silent() { return options().silent; }

// A message that --silent suppresses.
void note(const char* line) {
    if (!silent()) {
        printLine(line);
    }
}

RetrievalOutcome endRun(bool succeeded) { return RetrievalOutcome{succeeded, true}; }

RetrievalOutcome runConnectionTest() {
    const char* host = options().buildHost.c_str();
    note("Checking connection to server");
    int code = testServiceConnection();
    if (code != 0) {
        if (!silent()) {
            consolePrint("Connected successfully to '%s'\n", host);
        }
        return endRun(true);
    }
    if (!silent()) {
        consolePrint("Failed to connect to '%s'\n", host);
    }
    return endRun(false);
}

// Requests `path` from the service into `reply`; false when it could not be
// reached (the channel has said why). A module the page carries goes
// straight to its file.
bool requestPage(const std::string& path, std::string& reply) {
    return serviceRequest(serviceGetRequest(path, options().buildHost), reply, false,
                          &moduleStream()) >= 0;
}

// Traces the status comments of a status page and makes its status text the
// indicator's. Returns the address of the next status request, if any.
std::optional<std::string> readStatusPage(const std::string& page) {
    if (auto status = extractReplyComment(page, kStatusMarker)) {
        debugPrint("status_text = %s", status->c_str());
        spinner().text = *status;
    }
    if (auto percent = extractReplyComment(page, kPercentMarker)) {
        debugPrint("percent_text = %s", percent->c_str());
    }
    if (auto average = extractReplyComment(page, kAverageTimeMarker)) {
        debugPrint("avg_text = %s", average->c_str());
    }
    auto url = extractReplyComment(page, kUrlMarker);
    if (url) {
        debugPrint("url_text = %s", url->c_str());
    }
    return url;
}

// Moves the package to the --tarball-only path for an offline build.
// True when `path` may be written: an existing file opens for writing
// (without being changed), or a new one's directory takes new files.
// False with errno set otherwise.
bool targetWritable(const std::string& path) {
    UniqueFd existing(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (existing) {
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Returns 1 when it is there, 0 after saying why not.
int saveHeaderPackage() {
    const SetupOptions& opts = options();
    const char* name = opts.tarballName.c_str();
    consolePrint("Header package created '%s'\n", name);
    consolePrint("visit https://%s/ to do an offline module build\n", opts.buildHost.c_str());
    printLine(
        isBuagentInstalled()
            ? "After it is complete, you will need to copy the module to /lib/modules/buagent"
            : "After it is complete, you will need to copy the module to /lib/modules/keldra");
    // The target must be writable, but it is not touched until the whole
    // package replaces it: an existing one is opened without truncation,
    // and for a new one its directory is checked.
    if (!targetWritable(name)) {
        consolePrint("Couldnt open file '%s': '%s'\n", name, std::strerror(errno));
        return 0;
    }
    AtomicWriteResult copied = copyFileAtomically(headerPackageState().headerPackagePath, name);
    if (copied.ok) {
        return 1;
    }
    int error = copied.error;
    consolePrint("Couldnt save file '%s': '%s'\n", name, std::strerror(error));
    return 0;
}

}  // namespace

int testServiceConnection() {
    std::string reply;
    if (serviceRequest(serviceGetRequest("/index.php", options().buildHost), reply, false) < 0) {
        return 0;
    }
    std::optional<std::string> text;
    return parseBuildReply(reply, text);
}

int followBuildConversation(std::string reply) {
    bool done = false;
    while (!done) {
        std::optional<std::string> text;
        int code = parseBuildReply(reply, text);
        reply.clear();
        switch (code) {
        case 302:
            debugPrint("Forwarding to '%s'", text->c_str());
            if (!requestPage(*text, reply)) {
                return 0;
            }
            advanceSpinner();
            ::sleep(1);
            break;
        case 404:
            fatalError("internal error.\n");
        case 200: {
            advanceSpinner();
            ::sleep(1);
            if (!text || text->find("<!-- STATUS:") == std::string::npos) {
                // The final page. Without a module it is the service's own
                // explanation (why a build failed, say).
                done = true;
                if (text && !moduleSaved()) {
                    consolePrint("%s", text->c_str());
                }
                break;
            }
            auto url = readStatusPage(*text);
            if (!url) {
                consolePrint("\nThe build service sent a status page without a URL to follow\n");
                return 0;
            }
            if (!requestPage(*url, reply)) {
                return 0;
            }
            break;
        }
        default:
            consolePrint("unknown return '%d'\n", code);
            return 0;
        }
    }
    if (!silent()) {
        consolePrint("\n");
    }
    return moduleSaved() ? 1 : 0;
}

RetrievalOutcome retrieveKernelModule() {
    const SetupOptions& opts = options();
    if (!parseServiceAddress(opts.buildHost)) {
        printAddressFailure();
        return endRun(false);
    }
    if (opts.testConnection) {
        return runConnectionTest();
    }
    if (!opts.noBinary) {
        note("Checking for binary module");
        int found = lookupPrebuiltModule();
        debugPrint("Attempt to retrieve binary module: %d", found);
        if (found == 1) {
            return endRun(true);
        }
        note("No binary module found");
        debugPrint("cacheonly=%d", opts.binaryOnly ? 1 : 0);
        if (opts.binaryOnly) {
            return endRun(false);
        }
    }
    note("Gathering kernel information");
    runDistributionScripts();
    note("Gathering kernel information complete.");
    if (createHeaderPackage() != 0) {
        removeHeaderPackageFiles();
        return endRun(false);
    }
    if (opts.headerOnly) {
        if (opts.tarballName.empty()) {
            printLine("new tar filename isnt set");
            removeHeaderPackageFiles();
            return endRun(false);
        }
        int saved = saveHeaderPackage();
        removeHeaderPackageFiles();
        return RetrievalOutcome{saved == 1, false};
    }
    std::string reply;
    uploadHeaderPackage(headerPackageState().headerPackagePath, reply);
    int result = followBuildConversation(std::move(reply));
    removeHeaderPackageFiles();
    return RetrievalOutcome{result == 1, false};
}

}  // namespace keldra
