#include "kmod/header_package.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/components.h"
#include "core/console.h"
#include "core/setup_options.h"
#include "core/system_identity.h"
#include "kmod/distro_scripts.h"
#include "util/fd_io.h"
#include "util/handles.h"
#include "util/log_message.h"
#include "util/path_search.h"
#include "util/pipeline.h"
#include "util/shell_quote.h"
#include "util/temp_files.h"

namespace keldra {
namespace {

constexpr const char* kProcVersionPath = "/proc/version";

// The commands a packing needs, checked in this order.
constexpr const char* kRequiredCommands[] = {"cp", "tar", "find", "gzip", "mkdir"};

// The directories packed whole, relative to the source directory.
constexpr const char* kTreeDirectories[] = {"./include", "./scripts", "./security", "./arch"};

// Where the tree is looked for when kernelDir is not set; "%s" is the
// kernel release, the second "%s" of the middle one the machine name.
std::vector<std::string> candidateDirectories(const SystemIdentity& identity) {
    return {
        "/lib/modules/" + identity.release + "/source/",
        "/usr/src/kernels/" + identity.release + "-" + identity.machine + "/",
        "/lib/modules/" + identity.release + "/build/",
    };
}

void reportNoSourceDirectory() {
    logMessage(LogFailure, "Unable to find a valid source directory.\n");
    logMessage(LogFailure, "Please install the kernel headers for your operating system.\n");
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isUnder(std::string_view name, std::string_view dir) {
    return name == dir ||
           (name.starts_with(dir) && name.size() > dir.size() && name[dir.size()] == '/');
}

// Why a packing step failed, as the packing failure message shows it.
using Failure = std::optional<std::string>;

Failure systemFailure(int error) { return std::string(std::strerror(error)); }

// An anonymous in-memory file holding a copy of /proc/version, left open
// across exec so that tar can read it as /proc/self/fd/<n>.
Failure copyProcVersion(UniqueFd& copy) {
    UniqueFd source(::open(kProcVersionPath, O_RDONLY | O_CLOEXEC));
    if (!source) {
        return systemFailure(errno);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(source.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return systemFailure(errno);
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    copy.reset(::memfd_create("keldra-proc-version", 0));
    if (!copy || ::fchmod(copy.get(), 0644) != 0 || !writeAll(copy.get(), text)) {
        return systemFailure(errno);
    }
    return std::nullopt;
}

// An anonymous in-memory file holding `text`, read from its start.
Failure memoryFile(const char* name, std::string_view text, UniqueFd& file) {
    file.reset(::memfd_create(name, MFD_CLOEXEC));
    if (!file || !writeAll(file.get(), text) || ::lseek(file.get(), 0, SEEK_SET) != 0) {
        return systemFailure(errno);
    }
    return std::nullopt;
}

// The package's members below `sourceDir`, in packing order: `extraMember`
// (absolute, or empty), the tree directories that exist, then what `find`
// reports of the build files (links followed) that those directories, or a
// directory reported before, do not already hold. These are the members the
// sequence "tar -c, then tar -u for each file found" leaves in an archive.
std::optional<std::vector<std::string>> packageMembers(const std::string& findPath,
                                                       const std::string& sourceDir,
                                                       const std::string& extraMember, int& error) {
    std::vector<std::string> members;
    if (!extraMember.empty()) {
        members.push_back(extraMember);
    }
    std::vector<std::string> covered;
    for (const char* dir : kTreeDirectories) {
        if (fileExists(sourceDir + "/" + dir)) {
            members.push_back(dir);
            covered.push_back(dir);
        }
    }

    std::vector<std::string> find = {
        findPath, ".",      "-follow",        "(",  "-name", "Kconfig*",
        "-o",     "-name",  "Makefile*",      "-o", "-name", ".config",
        "-o",     "-name",  "Module.symvers", "-o", "-name", "asm-offsets.s",
        ")",      "-print0"};
    debugPrint("find: %s", shellCommandText(find).c_str());
    std::string found;
    PipelineOptions run;
    run.workingDirectory = sourceDir;
    run.outputSink = [&found](std::string_view chunk) {
        found.append(chunk);
        return true;
    };
    PipelineResult result = runPipeline({find}, run);
    if (!result.started) {
        error = result.error;
        return std::nullopt;
    }
    // find's own complaints (a link loop, an unreadable directory) leave out
    // what it could not reach, as they did when its list fed "tar -u".
    std::string_view rest = found;
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        std::string_view name = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (name.empty()) {
            continue;
        }
        bool inside = false;
        for (const std::string& dir : covered) {
            inside = inside || isUnder(name, dir);
        }
        if (inside) {
            continue;
        }
        members.emplace_back(name);
        if (isDirectory(sourceDir + "/" + std::string(name))) {
            covered.emplace_back(name);
        }
    }
    return members;
}

// Packs the tree into headerPackagePath in one pass:
//   tar -c -h -f - -C <source> <members> -C <tempDir> ./tmp | igzip -3 -c
// (gzip -c where ISA-L's igzip is missing), the compressed stream written to
// the package file by this process, so a full disk is reported as such.
Failure packTree(const std::string& sourceDir, const std::string& extraMember,
                 HeaderPackageState& state) {
    std::optional<std::string> tar = findProgram("tar");
    std::optional<std::string> find = findProgram("find");
    std::optional<std::string> compressor = findProgram("igzip");
    std::vector<std::string> compress;
    if (compressor) {
        compress = {*compressor, "-3", "-c"};
    } else if ((compressor = findProgram("gzip"))) {
        compress = {*compressor, "-6", "-c"};
    }
    if (!tar || !find || compress.empty()) {
        return systemFailure(ENOENT);
    }

    UniqueFd procVersion;
    if (Failure failed = copyProcVersion(procVersion)) {
        return failed;
    }
    int error = 0;
    auto members = packageMembers(*find, sourceDir, extraMember, error);
    if (!members) {
        return systemFailure(error);
    }
    std::string listText;
    for (const std::string& member : *members) {
        listText.append(member);
        listText.push_back('\0');
    }
    UniqueFd list;
    if (Failure failed = memoryFile("keldra-members", listText, list)) {
        return failed;
    }

    // Links followed; an unreadable file is left out, as it was when it
    // failed a "tar -u" of its own. The member list comes on standard input;
    // the /proc/version copy is the descriptor's entry in /proc/self/fd,
    // stored as "./tmp/<name>".
    std::string copyFd = std::to_string(procVersion.get());
    std::string copyName =
        state.procVersionName.substr(state.procVersionName.find_first_not_of('/'));
    // clang-format off
    std::vector<std::string> archive = {*tar, "-c", "-h", "--ignore-failed-read", "-f", "-",
                                        "-C", sourceDir, "--null", "-T", "-",
                                        "--transform", "s,^" + copyFd + "$,./tmp/" + copyName + ",",
                                        "-C", "/proc/self/fd", copyFd};
    // clang-format on
    debugPrint("tar: %s | %s > %s", shellCommandText(archive).c_str(),
               shellCommandText(compress).c_str(), shellQuote(state.headerPackagePath).c_str());

    int writeError = 0;
    PipelineOptions run;
    run.inputFd = list.get();
    run.outputSink = [&](std::string_view chunk) {
        if (!writeAll(state.packageFd.get(), chunk)) {
            writeError = errno;
            return false;
        }
        return true;
    };
    PipelineResult result = runPipeline({archive, compress}, run);
    if (!result.started) {
        return systemFailure(result.error);
    }
    if (writeError != 0) {
        return systemFailure(writeError);
    }
    const std::vector<std::string>* commands[] = {&archive, &compress};
    for (size_t i = 0; i < result.statuses.size(); ++i) {
        int status = result.statuses[i].exitStatus;
        if (status != 0) {
            std::string name = (*commands[i])[0];
            name = name.substr(name.rfind('/') + 1);
            return status > 128 ? name + " ended by signal " + std::to_string(status - 128)
                                : name + " ended with status " + std::to_string(status);
        }
    }
    return std::nullopt;
}

// Removes a named package when the process exits by any way that runs exit
// handlers (returning from main, exit(), fatalError). Installed once the
// package exists, so it runs before the temporary-file registry that the
// removal uses is destroyed.
void removePackageAtExit() { resetHeaderPackageState(); }

// Opens the package file: unnamed in /tmp where the file system allows it,
// else a named temporary file. False (errno set) when neither can be made.
bool openPackage(HeaderPackageState& state) {
    UniqueFd unnamed(::open(kPackageDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (unnamed) {
        state.headerPackagePath = "/proc/self/fd/" + std::to_string(unnamed.get());
        state.packageFd = std::move(unnamed);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return false;
    }
    auto named = std::make_unique<TemporaryFile>(kPackagePattern);
    if (!named->valid()) {
        return false;
    }
    state.headerPackagePath = named->path();
    state.packageFd.reset(::dup(named->fd()));
    named->close();
    state.namedPackage = std::move(named);
    static const bool exitHookInstalled = std::atexit(removePackageAtExit) == 0;
    (void)exitHookInstalled;
    return static_cast<bool>(state.packageFd);
}

}  // namespace

HeaderPackageState& headerPackageState() {
    static HeaderPackageState state;
    return state;
}

void resetHeaderPackageState() { headerPackageState() = HeaderPackageState{}; }

int haveRequiredFile(const char* name) {
    UniqueFile file(std::fopen(name, "re"));
    if (file) {
        return 1;
    }
    consolePrint("Unable to find a '%s'. This file is required to build a kernel module\n", name);
    return 0;
}

int checkForSource(const std::string& dir) {
    logMessage(LogProgress, "Checking '%s' for kernel headers", dir.c_str());
    UniqueFd previous(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!previous) {
        fatalError("Unable to get current directory");
    }
    debugPrint("chdir %s", dir.c_str());
    if (::chdir(dir.c_str()) != 0) {
        return 0;
    }
    int result = haveRequiredFile(".config");
    if (result == 1) {
        result = haveRequiredFile("Makefile");
    }
    debugPrint("checkForSource: %d", result);
    if (::fchdir(previous.get()) != 0) {
        fatalError("Unable to get current directory");
    }
    return result;
}

int commandInPath(const char* name) {
    std::optional<std::string> path = findProgram(name);
    if (!path) {
        return 0;
    }
    consolePrint("%s\n", path->c_str());
    return 1;
}

int createHeaderPackage() {
    printLine("Creating kernel headers package");
    const SystemIdentity& identity = systemIdentity();
    if (identity.release.empty()) {
        return 1;
    }
    HeaderPackageState& state = headerPackageState();
    const SetupOptions& opts = options();

    std::string sourceDir;
    if (opts.kernelDir) {
        if (opts.kernelDir->size() >= kHeaderPathLimit) {
            return 1;
        }
        state.procVersionName = kProcVersionCopyNameForKernelDir;
        sourceDir = *opts.kernelDir;
        if (checkForSource(sourceDir) == 0) {
            reportNoSourceDirectory();
            printInstallHint();
            return 1;
        }
    } else {
        state.procVersionName = kProcVersionCopyName;
        for (const std::string& candidate : candidateDirectories(identity)) {
            if (candidate.size() < kHeaderPathLimit && checkForSource(candidate) == 1) {
                sourceDir = candidate;
                break;
            }
        }
        if (sourceDir.empty()) {
            reportNoSourceDirectory();
            return 1;
        }
    }
    logMessage(LogProgress, "Found headers in '%s'", sourceDir.c_str());

    if (!openPackage(state)) {
        logMessage(LogFailure, "Could not create the package in %s: %s", kPackageDirectory,
                   std::strerror(errno));
        return 1;
    }

    for (const char* command : kRequiredCommands) {
        if (commandInPath(command) == 0) {
            logMessage(LogFailure, "Unable to find the command %s in your PATH", command);
            return 1;
        }
    }
    std::string extraMember = fileExists(kBootKernelHeader) ? kBootKernelHeader : "";
    printLine("Compressing...");

    if (Failure failed = packTree(sourceDir, extraMember, state)) {
        consolePrint("Gathering required information failed (%s).\n", failed->c_str());
        printLine("To check:");
        printLine("\tDisk space in /tmp");
        consolePrint("\tFiles in '%s'\n", sourceDir.c_str());
        return 1;
    }
    // The package holds what it needs of a tree a distribution script made.
    removeAssembledTree();
    return 0;
}

void removeHeaderPackageFiles() {
    HeaderPackageState& state = headerPackageState();
    if (state.headerPackagePath.empty()) {
        return;
    }
    debugPrint("Removing tarball %s", state.headerPackagePath.c_str());
    resetHeaderPackageState();
}

}  // namespace keldra
