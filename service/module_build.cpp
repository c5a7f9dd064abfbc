/*
 * Builds one kernel module for a job from the package it was sent and keeps the result as
 * module.ko in the job directory. buildModule runs a fixed sequence: it checks the service's
 * module source, makes the job's build directories, and unpacks the package into build/tree. It
 * then reads the tree's release, picks the host header set for it and decides whether the result
 * may be shared. Next it copies the module source into build/module, hands the build directory to
 * the sandbox user and runs make in the sandbox. Last, it takes the single .ko the build left.
 * Each failure returns early through failed, so detail, release and logTail gathered up to that
 * point stay in the outcome.
 */
#include "service/module_build.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "service/files.h"
#include "service/kernel_tree.h"
#include "service/module_cache.h"
#include "util/atomic_file.h"
#include "util/handles.h"

namespace keldra::service {
namespace {

// A module larger than this is no module this service makes.
constexpr uint64_t kMaxModuleBytes = 64ull << 20;
// The failure page shows this much of the build's output at most.
constexpr size_t kLogTailLines = 60;
constexpr size_t kLogTailBytes = 16 * 1024;

// Only marks the outcome as failed and sets the message, so fields filled before the failure are
// returned with it.
BuildOutcome failed(BuildOutcome outcome, std::string failure) {
    outcome.ok = false;
    outcome.failure = std::move(failure);
    return outcome;
}

// The last lines of `log`, at most kLogTailLines and kLogTailBytes.
std::string tailOf(const std::string& log) {
    // Starts at the byte limit, then walks back from the end counting newlines until the line
    // limit is reached. For "a\nb\nc\n" with a limit of two lines, the final newline is skipped
    // and newlines at 3 and 1 are found, so start becomes 2 and the tail is "b\nc\n". With fewer
    // lines, start stays at the byte limit and may fall mid-line.
    size_t start = log.size() > kLogTailBytes ? log.size() - kLogTailBytes : 0;
    size_t lines = 0;
    size_t at = log.size();
    // A trailing newline ends the last line and must not count as a line break of its own.
    if (at > 0 && log[at - 1] == '\n') {
        --at;
    }
    while (at > start) {
        size_t newline = log.rfind('\n', at - 1);
        if (newline == std::string::npos || newline < start) {
            break;
        }
        if (++lines == kLogTailLines) {
            start = newline + 1;
            break;
        }
        at = newline;
    }
    return log.substr(start);
}

// Returns the names of plain files directly in `dir`, in readdir order. Dot names, subdirectories
// and symlinks are skipped because fstatat does not follow links. A directory that cannot be
// opened gives an empty list, not an error.
std::vector<std::string> regularFiles(const std::string& dir) {
    std::vector<std::string> names;
    UniqueDir listing(::opendir(dir.c_str()));
    if (!listing) {
        return names;
    }
    while (struct dirent* entry = ::readdir(listing.get())) {
        struct stat info {};
        if (entry->d_name[0] != '.' &&
            ::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

// O_EXCL makes the copy fail if `to` already exists. The data is fsynced before success is
// reported, and on any failure `error` describes `to` using errno.
bool copyFile(int in, const std::string& to, mode_t mode, std::string& error) {
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out || copyStream(in, out.get()) < 0 || ::fsync(out.get()) != 0) {
        error = describeError(to, errno);
        return false;
    }
    return true;
}

// Copies the module source's files into `to`.
bool copyModuleSource(const std::string& from, const std::string& to, std::string& error) {
    // Only top-level plain files are copied; subdirectories of the source are not carried over.
    for (const std::string& name : regularFiles(from)) {
        UniqueFd in(::open((from + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) {
            error = describeError(from + "/" + name, errno);
            return false;
        }
        if (!copyFile(in.get(), to + "/" + name, 0644, error)) {
            return false;
        }
    }
    return true;
}

// Finds the one .ko the build left in its module directory (open at
// `moduleFd`) and copies it to `to`, reading it without following links.
std::string takeModule(int moduleFd, const std::string& to) {
    // After fdopendir succeeds, the directory stream owns the descriptor; if fdopendir fails, the
    // descriptor is closed here instead.
    int listingFd = openBeneath(moduleFd, ".", O_RDONLY | O_DIRECTORY);
    UniqueDir listing(listingFd >= 0 ? ::fdopendir(listingFd) : nullptr);
    if (!listing) {
        if (listingFd >= 0) {
            ::close(listingFd);
        }
        return "The build left no module directory.";
    }
    std::vector<std::string> modules;
    while (struct dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        // Entries are matched by name only, of any file type; the type is checked after the module
        // is opened.
        if (name.size() > 3 && name.ends_with(".ko") && name.front() != '.') {
            modules.push_back(name);
        }
    }
    // Zero or several modules are both refused, and the message carries the count.
    if (modules.size() != 1) {
        return "The build made " + std::to_string(modules.size()) +
               " kernel modules where exactly one was expected.";
    }
    UniqueFd in(openBeneath(moduleFd, modules.front(), O_RDONLY));
    struct stat info {};
    char magic[4] = {};
    // The module must be a regular file of at most 64 MiB that starts with the ELF magic. pread
    // leaves the file offset at 0, so copyFile then copies from the start.
    if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > kMaxModuleBytes ||
        ::pread(in.get(), magic, sizeof magic, 0) != 4 ||
        std::memcmp(magic,
                    "\x7f"
                    "ELF",
                    4) != 0) {
        return "The build's module " + modules.front() + " is not a kernel module file.";
    }
    std::string error;
    if (!copyFile(in.get(), to, 0600, error)) {
        return "The build service could not keep the module (" + error + ").";
    }
    // An empty string means the module was kept.
    return {};
}

// Joins the words with single spaces; an empty list gives an empty string.
std::string joinedLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

}  // namespace

// Returns an empty string when `dir` is a directory holding a plain Kbuild or Makefile at top
// level; otherwise returns a lowercase phrase that the caller embeds in its message. stat follows
// a link at `dir` itself.
std::string checkModuleSource(const std::string& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        return "the module source " + describeError(dir, errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return "the module source " + dir + " is not a directory";
    }
    std::vector<std::string> files = regularFiles(dir);
    bool kbuild = false;
    for (const std::string& name : files) {
        kbuild = kbuild || name == "Kbuild" || name == "Makefile";
    }
    if (!kbuild) {
        return "the module source " + dir + " has no Kbuild or Makefile";
    }
    return {};
}

BuildOutcome buildModule(const BuildRequest& request, const BuildSettings& settings,
                         const BuildObserver& observer) {
    BuildOutcome outcome;
    // This is checked before anything is created, so a misconfigured service leaves no job
    // directories behind.
    if (std::string problem = checkModuleSource(settings.moduleSource); !problem.empty()) {
        return failed(std::move(outcome),
                      "The build service is not set up to build modules: " + problem + ".");
    }
    const std::string build = request.jobDir + "/build";
    const std::string tree = build + "/tree";
    const std::string module = build + "/module";
    // mkdir creates no parents and fails if the directory exists, so build must come first and a
    // job that already has a build directory is refused.
    for (const std::string& dir : {build, tree, module, build + "/tmp"}) {
        if (::mkdir(dir.c_str(), 0755) != 0) {
            return failed(std::move(outcome), "The build service could not prepare the job (" +
                                                  describeError(dir, errno) + ").");
        }
    }

    if (observer.phase) {
        observer.phase(BuildPhase::Unpacking);
    }
    struct stat package {};
    ::stat(request.packagePath.c_str(), &package);
    // If stat fails or the package is empty, the size stays 0 and 1.0 is used to avoid dividing by
    // zero; the progress value is then the raw byte count.
    const double packageBytes = package.st_size > 0 ? static_cast<double>(package.st_size) : 1.0;
    UnpackResult unpacked =
        unpackPackage(request.packagePath, tree, settings.unpack, [&](uint64_t read) {
            if (observer.unpacked) {
                observer.unpacked(static_cast<double>(read) / packageBytes);
            }
        });
    if (!unpacked.ok) {
        return failed(std::move(outcome), unpacked.problem);
    }
    outcome.detail =
        std::to_string(unpacked.members) + " members, " + std::to_string(unpacked.bytes) + " bytes";
    if (!unpacked.skipped.empty()) {
        outcome.detail += ", absolute members left out: " + joinedLine(unpacked.skipped);
    }

    UniqueFd treeFd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string problem;
    // treeRelease fills `problem` when it finds no release.
    std::optional<std::string> release = treeFd ? treeRelease(treeFd.get(), problem) : std::nullopt;
    if (!release) {
        return failed(std::move(outcome), problem);
    }
    outcome.release = *release;
    const std::string hostSet = hostHeaderSet(settings.hostHeaders, *release);
    if (hostSet.empty()) {
        return failed(std::move(outcome),
                      "This build service cannot build for kernel " + *release +
                          ": it has no kernel headers of its own for that release (" +
                          settings.hostHeaders + "/linux-headers-" + *release + ").");
    }
    std::string difference;
    // The result is shareable only if the package's /proc/version names the same release as its
    // headers and the tree matches the host header set; otherwise notShared holds the first reason
    // found.
    if (releaseOfVersionLine(kernelVersionLine(request.procVersion)) != *release) {
        outcome.notShared =
            "the package's /proc/version names another release than its "
            "headers (" +
            *release + ")";
    } else if (!treeMatchesHostSet(treeFd.get(), hostSet, difference)) {
        outcome.notShared = "the package differs from " + hostSet + " at " + difference;
    } else {
        outcome.shareable = true;
    }

    SandboxCommand command;
    command.bwrap = settings.bwrap;
    command.uid = settings.uid;
    command.gid = settings.gid;
    command.hostDir = build;
    command.limits = settings.limits;
    const std::string inside = kSandboxDir;
    // Each completion binds a host file read-only over its path in the tree as seen inside the
    // sandbox, and the count is added to detail.
    for (const Completion& completion : completionsFor(hostSet, treeFd.get())) {
        command.readOnly.emplace_back(completion.hostPath, inside + "/tree/" + completion.treePath);
    }
    outcome.detail += ", " + std::to_string(command.readOnly.size()) + " host files added";
    command.chdir = inside;
    command.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                   "HOME=" + inside, "TMPDIR=" + inside + "/tmp", "LC_ALL=C"};
    // This runs an external-module build: the kernel tree's make builds the sources in M.
    command.command = {"make", "-C", inside + "/tree", "M=" + inside + "/module", "modules"};

    std::string error;
    if (!copyModuleSource(settings.moduleSource, module, error)) {
        return failed(std::move(outcome),
                      "The build service could not copy its module source (" + error + ").");
    }
    // The tree is chowned after the copy, so the copied sources also belong to the sandbox user.
    if (!chownTree(build, settings.uid, settings.gid)) {
        return failed(std::move(outcome), "The build service could not prepare the job (" +
                                              describeError(build, errno) + ").");
    }

    if (observer.phase) {
        observer.phase(BuildPhase::Compiling);
    }
    // This flag stays false and is passed when the observer supplies no cancel flag, so
    // runInSandbox always receives one.
    std::atomic<bool> never{false};
    SandboxRun run = runInSandbox(command, observer.cancel ? *observer.cancel : never);
    // The tail and the full build.log are saved before the result is examined, so every outcome
    // below carries the build's output.
    outcome.logTail = tailOf(run.output);
    keldra::replaceFileAtomically(request.jobDir + "/build.log", run.output, 0600, 0);
    // The checks run in this order, so a timed-out or cancelled run is reported as such rather
    // than by its exit status.
    if (!run.started) {
        return failed(std::move(outcome),
                      "The build service could not start the build (" + run.error + ").");
    }
    if (run.timedOut) {
        return failed(std::move(outcome), "The module build took longer than " +
                                              std::to_string(settings.limits.wallClock.count()) +
                                              " seconds and was stopped.");
    }
    if (run.cancelled) {
        return failed(std::move(outcome), "The build service stopped before the build ended.");
    }
    if (run.status != 0) {
        return failed(std::move(outcome), "The module build failed (make ended with status " +
                                              std::to_string(run.status) + ").");
    }
    // The build may have replaced its directories with links: nothing is
    // followed on the way to its module.
    UniqueFd buildFd(::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A failed open gives -1, which takeModule is never given; the "no module" message is used
    // instead.
    UniqueFd moduleFd(buildFd ? openBeneath(buildFd.get(), "module", O_RDONLY | O_DIRECTORY) : -1);
    const std::string kept = request.jobDir + "/module.ko";
    std::string taken = moduleFd ? takeModule(moduleFd.get(), kept) : "The build left no module.";
    if (!taken.empty()) {
        return failed(std::move(outcome), taken);
    }
    outcome.modulePath = kept;
    outcome.ok = true;
    return outcome;
}

}  // namespace keldra::service
