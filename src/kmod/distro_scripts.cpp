/*
 * Runs the embedded distribution scripts and acts on their answers. runScript writes a script to a
 * temporary file and runs it with the first shell found. It sends the script's output and errors
 * to a second temporary file and reads back a capped amount. runDistributionScripts passes the
 * detection answer to the matching copy script; when that script answers "kernel <dir>", <dir>
 * becomes the kernel source directory. A /tmp tree the copy script reports is held by a static
 * owner, which removes it on exit or on removeAssembledTree.
 */
#include "kmod/distro_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/components.h"
#include "core/console.h"
#include "core/setup_options.h"
#include "distribution_scripts.h"
#include "util/handles.h"
#include "util/pipeline.h"
#include "util/shell_quote.h"
#include "util/temp_files.h"

namespace keldra {
namespace {

// What runScript collects of a script's output: 24999 characters.
constexpr size_t kCollectedChars = kScriptOutputCapacity - 1;
constexpr const char* kKernelAnswer = "kernel ";
constexpr const char* kShells[] = {"/bin/sh", "/bin/bash", "/bin/ash"};

// The detection text carries its newline because it is compared with the script's whole output.
struct CopyScriptRow {
    const char* detection;
    std::string_view (*script)();
};

// The detection outputs that have a copy script. Of these words the
// detection script prints only "suse" and "debian" (the latter on Ubuntu
// too); the rest are kept for systems that answer with them.
constexpr CopyScriptRow kCopyScripts[] = {
    {"suse\n", suseCopyScript},     {"ubuntu\n", emptyCopyScript},
    {"debian\n", ubuntuCopyScript}, {"swsoft-vz\n", emptyCopyScript},
    {"red hat\n", emptyCopyScript}, {"centos\n", emptyCopyScript},
    {"fedora\n", emptyCopyScript},  {"openvz\n", emptyCopyScript},
    {"xen\n", emptyCopyScript},
};

// Hints keep "\n" and "\t" as two characters each; they are turned into
// line ends and tabs when printed.
constexpr const char* kYumHint = "To install kernel headers execute:\\nyum install kernel-devel\\n";
constexpr const char* kAptHint =
    "To install kernel headers execute:\\napt-get install linux-headers-`uname -r`\\n";

struct InstallHintRow {
    const char* key;
    const char* hint;
};

// A row matches when its key begins with the first line of the detection output, so "deb" would
// select the apt hint; the first matching row wins.
constexpr InstallHintRow kInstallHints[] = {
    {"centos", kYumHint}, {"suse", kYumHint},   {"redhat", kYumHint},
    {"ubuntu", kAptHint}, {"fedora", kYumHint}, {"debian", kAptHint},
};

// The tree a copy script assembled in this run. A run that ends without
// calling removeAssembledTree (an error, a fatal error, any exit) removes it
// when the process exits, through this object's destructor.
class AssembledTreeOwner {
public:
    AssembledTreeOwner() = default;
    ~AssembledTreeOwner() { remove(); }
    AssembledTreeOwner(const AssembledTreeOwner&) = delete;
    AssembledTreeOwner& operator=(const AssembledTreeOwner&) = delete;

    // Holds one tree at most: taking a new path removes the one already held.
    void adopt(const std::string& path) {
        remove();
        path_ = path;
    }
    void remove() {
        if (path_) {
            removeTree(*path_);
            // Resetting makes a second remove(), such as the destructor's after an explicit call,
            // do nothing.
            path_.reset();
        }
    }
    const std::optional<std::string>& path() const { return path_; }

private:
    std::optional<std::string> path_;
};

AssembledTreeOwner& assembledTreeOwner() {
    // A function-local static is destroyed when std::exit runs, which is how endProcess removes
    // the tree.
    static AssembledTreeOwner owner;
    return owner;
}

// Ends the run: the temporary files go, and the assembled tree with the
// process's exit.
[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    removeRegisteredTemporaries();
    std::exit(status);
}

std::string cut(std::string_view text, size_t capacity) {
    // `capacity` counts a terminator: capacity 3 keeps "ab" of "abcd", and capacity 0 keeps
    // nothing.
    return std::string(text.substr(0, capacity == 0 ? 0 : capacity - 1));
}

// A path that a copy script reported is only taken over for removal when it
// is what the scripts make: a directory (not a link to one) directly below
// /tmp with the scripts' prefix, owned by this process's user.
bool isScriptTree(const std::string& path) {
    std::string_view prefix = kAssembledTreePrefix;
    // The path must be the prefix plus one nonempty component. lstat makes a link fail the
    // directory test, and the owner must be the effective user.
    if (!path.starts_with(prefix) || path.size() == prefix.size() ||
        path.find('/', prefix.size()) != std::string::npos) {
        return false;
    }
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::string collectOutput(const std::string& path) {
    std::string collected;
    // O_NOFOLLOW refuses a link at the output path, and a file that cannot be opened gives empty
    // output.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        return collected;
    }
    char buffer[4096];
    // Reads in 4096-byte steps until end of file or until at least 24999 characters are held, then
    // trims to exactly that many.
    while (collected.size() < kCollectedChars) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        collected.append(buffer, static_cast<size_t>(got));
    }
    if (collected.size() > kCollectedChars) {
        collected.resize(kCollectedChars);
    }
    return collected;
}

// Prints a hint, turning the two-character sequences "\n" and "\t" into a
// line end and a tab.
void printHint(const char* hint) {
    std::string text;
    for (const char* c = hint; *c != '\0'; ++c) {
        // A lone trailing backslash is copied as is, since c[1] is then the terminator.
        if (c[0] == '\\' && c[1] == 'n') {
            text += '\n';
            ++c;
        } else if (c[0] == '\\' && c[1] == 't') {
            text += '\t';
            ++c;
        } else {
            text += *c;
        }
    }
    consolePrint("%s", text.c_str());
}

}  // namespace

std::string_view distributionDetectScript() { return embedded::kDistributionDetectScriptView(); }
std::string_view suseCopyScript() { return embedded::kSuseCopyScriptView(); }
std::string_view ubuntuCopyScript() { return embedded::kUbuntuCopyScriptView(); }
std::string_view emptyCopyScript() { return embedded::kEmptyCopyScriptView(); }

int exportScript(const char* path, const char* text, size_t length) {
    if (path == nullptr) {
        printLine("Filename was null while trying to export script");
        return 1;
    }
    if (text == nullptr) {
        printLine("scriptdata was null while trying to export script");
        return 1;
    }
    // The file is truncated and made owner-only, and O_NOFOLLOW refuses to write through a link.
    UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        consolePrint("unable to open temporary file");
        return 1;
    }
    size_t written = 0;
    while (written < length) {
        ssize_t n = ::write(file.get(), text + written, length - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Null arguments and a failed open return 1, but a short write or a nonzero reset() ends the
    // process instead.
    if (written != length || file.reset() != 0) {
        printLine("Failed to write script for execution");
        endProcess(1);
    }
    return 0;
}

int runScript(std::string_view script, std::string& output, size_t capacity) {
    const bool debug = options().debug;
    TemporaryFile scriptFile(kScriptFilePattern);
    TemporaryFile outputFile(kScriptFilePattern);
    if (debug) {
        // Left in /tmp for inspection.
        scriptFile.keep();
        outputFile.keep();
    }
    // A null path, used when either temporary file is missing, makes exportScript return 1, as a
    // failed open does; only these make runScript return 1.
    const char* scriptPath =
        scriptFile.valid() && outputFile.valid() ? scriptFile.path().c_str() : nullptr;
    std::string text(script);
    if (exportScript(scriptPath, text.c_str(), text.size()) != 0) {
        printLine("Failed to save script to disk");
        return 1;
    }
    scriptFile.close();

    const char* shell = nullptr;
    for (const char* candidate : kShells) {
        if (fileExists(candidate)) {
            shell = candidate;
            break;
        }
    }
    if (shell == nullptr) {
        printLine("unable to find a valid shell");
        endProcess(1);
    }

    std::vector<std::string> argv = {shell, scriptFile.path()};
    debugPrint("Executing: %s > %s 2>&1", shellCommandText(argv).c_str(),
               shellQuote(outputFile.path()).c_str());
    PipelineOptions run;
    run.outputFd = outputFile.fd();
    run.errorFd = outputFile.fd();
    PipelineResult result = runPipeline({argv}, run);
    // The script's exit status is only traced: a failing script still returns 0, with whatever it
    // printed cut to capacity - 1 characters.
    debugPrint("script returned %d", result.started ? result.statuses[0].waitStatus : -1);

    std::string collected = collectOutput(outputFile.path());
    debugPrint("script output: \n%s", collected.c_str());
    output = cut(collected, capacity);
    return 0;
}

void handleOSSpecificScripts(std::optional<std::string_view> detection, std::string& answer,
                             size_t capacity) {
    if (!detection) {
        return;
    }
    std::string detected(*detection);
    debugPrint("handleOSSpecificScripts: %s", detected.c_str());
    std::string result;
    // With no matching row, `result` stays empty and so does the answer.
    for (const CopyScriptRow& row : kCopyScripts) {
        if (*detection == row.detection) {
            runScript(row.script(), result, kCopyAnswerCapacity);
        }
    }
    answer = cut(result, capacity);
}

int runDistributionScripts() {
    SetupOptions& opts = options();
    if (opts.noScripts) {
        return 0;
    }
    std::string detection;
    if (runScript(distributionDetectScript(), detection, kDetectionCapacity) == 1) {
        printLine("an internal script failed to run");
        endProcess(1);
    }
    debugPrint("Script returned: %s", detection.c_str());

    std::string answer;
    handleOSSpecificScripts(detection, answer, kCopyAnswerCapacity);
    // An answer shorter than two characters, such as empty output or a bare newline, means there
    // is no kernel tree to use.
    if (answer.size() < 2) {
        return 0;
    }
    std::string_view kernelAnswer = kKernelAnswer;
    if (!answer.starts_with(kernelAnswer)) {
        printLine("Internal script returned an error: ");
        consolePrint("%s", answer.c_str());
        endProcess(1);
    }
    // Traced: "kernel /usr/src/linux\n" leaves "/usr/src/linux\n", and pop_back drops its last
    // character to give "/usr/src/linux".
    std::string dir = answer.substr(kernelAnswer.size());
    // An answer of exactly "kernel " leaves nothing to strip.
    if (dir.empty()) {
        printLine("incorrect kernel src dir specified");
        endProcess(1);
    }
    dir.pop_back();  // the newline the script printed
    // Adopted before the existence check, so a tree that then fails to open is still removed when
    // endProcess exits.
    if (isScriptTree(dir)) {
        assembledTreeOwner().adopt(dir);
    }
    // Opened only to prove the directory exists; UniqueDir closes it at scope end.
    UniqueDir opened(::opendir(dir.c_str()));
    if (!opened) {
        consolePrint("kernel src dir '%s' doesnt exist\n", dir.c_str());
        endProcess(1);
    }
    opts.kernelDir = dir;
    debugPrint("new kernel source dir: %s", dir.c_str());
    return 0;
}

void printInstallHint() {
    std::string detection;
    if (runScript(distributionDetectScript(), detection, kScriptOutputCapacity) == 1) {
        printLine("an internal script failed to run");
        endProcess(1);
    }
    // Only the first line of the detection output is compared, and when no row matches nothing is
    // printed.
    detection = detection.substr(0, detection.find('\n'));
    for (const InstallHintRow& row : kInstallHints) {
        debugPrint("comparing %s = %s", detection.c_str(), row.key);
        if (std::string_view(row.key).starts_with(detection)) {
            printHint(row.hint);
            return;
        }
    }
}

void removeAssembledTree() { assembledTreeOwner().remove(); }

// Empty unless a copy script's tree was adopted and not yet removed.
std::optional<std::string> assembledTree() { return assembledTreeOwner().path(); }

}  // namespace keldra
