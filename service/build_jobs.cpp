/*
 * Runs the build service's jobs, each kept in jobs_ under mutex_ and in a directory of its own
 * under the work directory. create() makes the job and its upload path, uploaded() hands a
 * received form to the intake thread, and that thread scans the package, derives a cache key and
 * either parks the job behind the job building the same slot, serves it from the cache, or queues
 * it for a builder thread. status() and takeDownload() are polled by clients and remove a job once
 * its failure or module has been handed out. When simulated() holds no threads run: each status()
 * poll moves the job one stage on, ending with the prepared directory's result. start() must
 * succeed before jobs are made, and stop() wakes and joins every thread.
 */
#include "service/build_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "service/files.h"
#include "service/module_cache.h"

namespace keldra::service {
namespace {

// failure.txt is shown to users; a bigger file is cut to this size.
constexpr size_t kMaxFailureText = 64 * 1024;

// Returns empty text with `error` set when the open or the read fails, so callers tell a missing
// file from an empty one by `error`, not by the text.
std::string readLimited(const std::string& path, size_t limit, int& error) {
    error = 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = errno;
        return {};
    }
    std::string text = readUpTo(fd.get(), limit, error);
    return error == 0 ? text : std::string();
}

// What the prepared directory says a finished build gives.
struct PreparedResult {
    std::string modulePath;  // set on success
    std::string moduleName;
    std::string failure;  // set on failure: plain words
    std::string detail;   // the text of failure.txt
};

// A readable failure.txt wins over any module files beside it. Otherwise exactly one module file
// must be present: two .ko files give "2 module files where exactly one was expected."
PreparedResult readPrepared(const std::string& dir) {
    PreparedResult result;
    int error = 0;
    std::string failureText = readLimited(dir + "/failure.txt", kMaxFailureText, error);
    if (error == 0) {
        result.failure = "The kernel module could not be built for this kernel.";
        result.detail = failureText;
        return result;
    }
    std::vector<std::string> modules;
    UniqueDir listing(::opendir(dir.c_str()));
    if (!listing) {
        result.failure = "The build service could not read its build results (" +
                         describeError(dir, errno) + ").";
        return result;
    }
    while (struct dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        // The size test keeps out a name that is only ".ko".
        if (name.size() > 3 && name.ends_with(".ko") && isModuleFileName(name)) {
            modules.push_back(name);
        }
    }
    if (modules.size() != 1) {
        result.failure =
            "The build service's results are not usable: " + std::to_string(modules.size()) +
            " module files where exactly one was expected.";
        return result;
    }
    result.moduleName = modules.front();
    result.modulePath = dir + "/" + modules.front();
    return result;
}

// Copies the prepared module into the job's directory, so the job's result
// stays as it was even if the prepared directory changes before the
// download. Empty on success, else what failed.
std::string copyModule(const std::string& from, const std::string& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return describeError(from, errno);
    }
    // With O_EXCL a destination that already exists makes the copy fail with EEXIST instead of
    // being overwritten.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) {
        return describeError(to, errno);
    }
    if (copyStream(in.get(), out.get()) < 0) {
        return describeError(to, errno);
    }
    return {};
}

}  // namespace

// Fixed text and percent for each stage, used by the simulated advance; the last return is reached
// only for a value outside the enumeration.
StageProgress stageProgress(JobStage stage) {
    switch (stage) {
    case JobStage::Uploading:
    case JobStage::Received:
    case JobStage::Queued:
        return {"Queued", 5};
    case JobStage::Unpacking:
        return {"Unpacking kernel headers", 25};
    case JobStage::Compiling:
        return {"Compiling module", 60};
    case JobStage::Done:
        return {"Complete", 100};
    case JobStage::Failed:
        return {"Failed", 100};
    }
    return {"Queued", 0};
}

bool isJobId(std::string_view text) { return isFingerprint(text); }

// Loops over short reads and retries on EINTR; any other error, or a zero return, gives an empty
// id, which create() reports using errno. Each byte becomes two lowercase hex digits, high nibble
// first (0xa7 gives "a7"), so an id has 32 characters.
std::string randomJobId() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {};
        }
        got += static_cast<size_t>(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : bytes) {
        id += kDigits[byte >> 4];
        id += kDigits[byte & 0x0f];
    }
    return id;
}

BuildJobs::BuildJobs(JobSettings settings, ModuleCache* cache, ServiceLog* log)
    : settings_(std::move(settings)), cache_(cache), log_(log) {}

BuildJobs::~BuildJobs() { stop(); }

std::string BuildJobs::jobsDir() const { return settings_.workDir + "/jobs"; }

std::string BuildJobs::jobDir(const std::string& id) const { return jobsDir() + "/" + id; }

void BuildJobs::note(const std::string& text) {
    if (log_ != nullptr) {
        log_->line(text);
    }
}

// Creates the jobs directory, then takes a non-blocking exclusive flock on workDir/.lock that
// lock_ holds for the object's life, so a second process on the same work directory fails here.
// Only after the lock are leftover jobs removed, and only in real mode are the path resolved, the
// build checked and the threads started.
bool BuildJobs::start(std::string& error) {
    // The build user must reach the jobs' build directories through it.
    std::string dir = jobsDir();
    if (!makeDirectories(dir, 0711)) {
        error = "cannot create the jobs directory " + describeError(dir, errno);
        return false;
    }
    std::string lockPath = settings_.workDir + "/.lock";
    lock_ = UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock_) {
        error = "cannot create the lock file " + describeError(lockPath, errno);
        return false;
    }
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "the work directory " + settings_.workDir +
                                           " is in use by another keldra-buildd"
                                     : "cannot lock " + describeError(lockPath, errno);
        // Closing the descriptor on failure leaves no lock held.
        lock_.reset();
        return false;
    }
    UniqueDir listing(::opendir(dir.c_str()));
    if (!listing) {
        error = "cannot read the jobs directory " + describeError(dir, errno);
        return false;
    }
    // Jobs do not outlive the process that made them: clear what is left.
    std::vector<std::string> leftovers;
    while (struct dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            leftovers.push_back(name);
        }
    }
    // Names are gathered first and removed afterwards so removal does not disturb the readdir
    // walk.
    for (const std::string& name : leftovers) {
        if (!removeTree(dir + "/" + name)) {
            error = "cannot remove the old job " + describeError(dir + "/" + name, errno);
            return false;
        }
    }
    // Simulated mode starts no threads: status() polls drive its jobs.
    if (simulated()) {
        return true;
    }
    // Unpacking checks every path for links, the work directory's own
    // included: it is used by its real path.
    char real[PATH_MAX];
    if (::realpath(settings_.workDir.c_str(), real) == nullptr) {
        error = "cannot resolve the work directory " + describeError(settings_.workDir, errno);
        return false;
    }
    // jobsDir() and jobDir() derive from workDir, so every job path from here on uses the resolved
    // path.
    settings_.workDir = real;
    ::chmod(jobsDir().c_str(), 0711);
    // A build problem does not fail start(): it is logged, and each later buildOne() fails its job
    // with it.
    buildProblem_ = checkModuleSource(settings_.build.moduleSource);
    if (buildProblem_.empty() && ::access(settings_.build.bwrap.c_str(), X_OK) != 0) {
        buildProblem_ = "bubblewrap (" + describeError(settings_.build.bwrap, errno) + ")";
    }
    // Checks jobsDir() and each ancestor for o+x, stopping at the first lack: for "/srv/w/jobs" it
    // checks "/srv/w/jobs", "/srv/w" and "/srv", and "/" ends the loop unchecked. A failing stat
    // is passed over.
    for (std::string up = jobsDir(); buildProblem_.empty() && up.size() > 1;
         up = up.substr(0, std::max<size_t>(up.rfind('/'), 1))) {
        struct stat info {};
        if (::stat(up.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) {
            buildProblem_ = "the build user " + settings_.build.buildUser + " cannot enter " + up +
                            " (it needs the mode o+x)";
        }
    }
    if (!buildProblem_.empty()) {
        note("warning: module builds will fail: " + buildProblem_);
    }
    threads_.emplace_back([this] { intakeLoop(); });
    // One intake thread and maxBuilds builders, at least one even when maxBuilds is zero or
    // negative.
    for (int i = 0; i < std::max(settings_.maxBuilds, 1); ++i) {
        threads_.emplace_back([this] { builderLoop(); });
    }
    return true;
}

// stopping_ is set under the mutex so a thread between its predicate check and its wait cannot
// miss it; cancel_ reaches running builds through their observer. Threads leave even with work
// still queued, and a second call joins nothing since threads_ is cleared.
void BuildJobs::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cancel_ = true;
    work_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

// The directory is made before the lock is taken; the new job has no form yet, and uploaded()
// accepts it only while its stage is Uploading. The returned path is where the caller writes the
// upload.
std::optional<NewJob> BuildJobs::create(std::string& error) {
    std::string id = randomJobId();
    if (id.empty()) {
        error = "no random bytes for a job id: " + describeError("getrandom", errno);
        return std::nullopt;
    }
    std::string dir = jobDir(id);
    // Searchable by the build user, who must reach the build directory in
    // it; its other files are the service's alone.
    if (::mkdir(dir.c_str(), 0711) != 0) {
        error = "cannot create the job directory " + describeError(dir, errno);
        return std::nullopt;
    }
    ::chmod(dir.c_str(), 0711);
    std::lock_guard lock(mutex_);
    Job job;
    job.created = Clock::now();
    job.stageSince = job.created;
    jobs_[id] = job;
    return NewJob{id, dir + "/upload"};
}

// An unknown job or one past Uploading is ignored, so a repeated call changes nothing. In
// simulated mode the form is not checked. A queued job is marked busy so expire() leaves it alone
// while intake works on it.
void BuildJobs::uploaded(const std::string& id, uint64_t bytes,
                         const std::optional<UploadForm>& form) {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    if (found == jobs_.end() || found->second.stage != JobStage::Uploading) {
        return;
    }
    Job& job = found->second;
    job.stage = JobStage::Received;
    job.stageSince = Clock::now();
    job.uploadBytes = bytes;
    job.form = form;
    if (simulated()) {
        return;
    }
    if (!form) {
        failLocked(id, job, "The upload was not the expected form.", "");
        return;
    }
    job.busy = true;
    intake_.push_back(id);
    work_.notify_all();
}

void BuildJobs::discard(const std::string& id) {
    std::lock_guard lock(mutex_);
    removeLocked(id);
}

// The caller holds mutex_. Drops the map entry and the job's directory tree; removeTree's result
// is not checked.
void BuildJobs::removeLocked(const std::string& id) {
    jobs_.erase(id);
    removeTree(jobDir(id));
}

// ---- Simulated builds ----

void BuildJobs::finish(const std::string& id, Job& job, JobStatus& status) {
    // A scenario module marks the job Done with no file, which takeDownload() then skips opening.
    if (settings_.scenarioModule) {
        job.stage = JobStage::Done;
        job.moduleName = "scenario.ko";
        status.stage = JobStage::Done;
        return;
    }
    PreparedResult prepared = readPrepared(settings_.preparedDir);
    if (prepared.failure.empty()) {
        std::string copyError = copyModule(prepared.modulePath, jobDir(id) + "/module");
        if (copyError.empty()) {
            job.stage = JobStage::Done;
            job.moduleName = prepared.moduleName;
            job.modulePath = jobDir(id) + "/module";
            status.stage = JobStage::Done;
            return;
        }
        prepared.failure =
            "The build service could not hand over the built module (" + copyError + ").";
    }
    // On failure the job is removed at once, so `job` must not be used after this returns; the
    // failure reaches the client only through `status`.
    status.stage = JobStage::Failed;
    status.failure = prepared.failure;
    status.failureDetail = prepared.detail;
    removeLocked(id);
}

// Each simulated poll moves the job one stage: successive polls report Queued 5, Unpacking kernel
// headers 25, Compiling module 60, then finish() decides between Done and Failed. Later polls of a
// Done job fall through and report Complete 100.
JobStatus BuildJobs::advance(const std::string& id, Job& job) {
    JobStatus status;
    status.found = true;
    switch (job.stage) {
    case JobStage::Received:
        job.stage = JobStage::Queued;
        break;
    case JobStage::Queued:
        job.stage = JobStage::Unpacking;
        break;
    case JobStage::Unpacking:
        job.stage = JobStage::Compiling;
        break;
    case JobStage::Compiling:
        finish(id, job, status);  // may remove the job
        return status;
    case JobStage::Uploading:
    case JobStage::Done:
    case JobStage::Failed:
        break;
    }
    status.stage = job.stage;
    StageProgress progress = stageProgress(job.stage);
    status.text = progress.text;
    status.percent = progress.percent;
    return status;
}

JobStatus BuildJobs::status(const std::string& id) {
    JobStatus status;
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    // Unknown jobs and jobs still uploading return a status with found left false.
    if (found == jobs_.end() || found->second.stage == JobStage::Uploading) {
        return status;
    }
    Job& job = found->second;
    if (simulated()) {
        return advance(id, job);
    }
    status.found = true;
    status.stage = job.stage;
    status.averageSeconds = averageSecondsLocked();
    double elapsed = std::chrono::duration<double>(Clock::now() - job.stageSince).count();
    switch (job.stage) {
    case JobStage::Uploading:
    case JobStage::Received:
    case JobStage::Queued:
        status.text = "Queued";
        status.percent = 5;
        break;
    case JobStage::Unpacking:
        status.text = "Unpacking kernel headers";
        // Unpacking spans 10 to 30 percent by the unpacked fraction; clamp keeps a stray fraction
        // inside that range.
        status.percent = 10 + static_cast<int>(20 * std::clamp(job.unpacked, 0.0, 1.0));
        break;
    case JobStage::Compiling:
        // Compiling takes most of a build's time: its share grows with the
        // time spent against the usual build time, short of the end.
        status.text = "Compiling module";
        // With an average of 120 s and 60 s spent compiling this gives 35 + 30 = 65; from 120 s on
        // it stays at 95. The max with 1 keeps the division off zero.
        status.percent = 35 + static_cast<int>(std::min(
                                  60.0, 60.0 * elapsed / std::max(status.averageSeconds, 1)));
        break;
    case JobStage::Done:
        status.text = "Complete";
        status.percent = 100;
        break;
    case JobStage::Failed:
        status.text = "Failed";
        status.percent = 100;
        status.failure = job.failure;
        status.failureDetail = job.failureDetail;
        // A failure is reported once: the job is removed, so the next poll finds nothing.
        removeLocked(id);
        break;
    }
    return status;
}

JobDownload BuildJobs::takeDownload(const std::string& id) {
    JobDownload download;
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    // Only a Done job yields a download; it is removed afterwards, so a second call for the same
    // id returns found false.
    if (found == jobs_.end() || found->second.stage != JobStage::Done) {
        return download;
    }
    download.name = found->second.moduleName;
    if (!settings_.scenarioModule) {
        UniqueFd fd(::open(found->second.modulePath.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        // A failing open or fstat returns not found but keeps the job, so a later call can try
        // again.
        if (!fd || ::fstat(fd.get(), &info) != 0) {
            return download;
        }
        // The open descriptor keeps the bytes readable after the removal.
        download.fd = std::move(fd);
        download.size = static_cast<uint64_t>(info.st_size);
    }
    download.found = true;
    removeLocked(id);
    return download;
}

// Age is counted from creation, not from the current stage. Ids are gathered first because
// removeLocked() erases from the map being walked.
size_t BuildJobs::expire(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> old;
    for (const auto& [id, job] : jobs_) {
        // A job whose upload is still arriving belongs to a live connection,
        // which discards it if the upload fails; a busy one to a thread.
        if (job.stage != JobStage::Uploading && !job.busy &&
            now - job.created > settings_.retention) {
            old.push_back(id);
        }
    }
    for (const std::string& id : old) {
        removeLocked(id);
    }
    return old.size();
}

size_t BuildJobs::count() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

// ---- Real builds ----

namespace {

// Jobs with equal keys share one slot: kernel "abc", module type 2 and beta 0 give "abc/2-0".
std::string slotName(const CacheKey& key) {
    return key.kernelMd5 + "/" + std::to_string(key.moduleType) + "-" + std::to_string(key.beta);
}

std::string moduleNameFor(int moduleType) {
    // Every module type other than Lumo maps to backupdriver.ko.
    return moduleType == kModuleTypeLumo ? "lumo.ko" : "backupdriver.ko";
}

std::string keyText(const CacheKey& key) {
    return "kernel " + key.kernelMd5 + " (" + moduleNameFor(key.moduleType) + ", beta " +
           std::to_string(key.beta) + ")";
}

}  // namespace

// Rounds the mean to the nearest second: 250 s over 2 builds gives 125.5, reported as 126, and
// never below 1. Before any build it falls back to kTypicalBuildSeconds.
int BuildJobs::averageSecondsLocked() const {
    if (built_ == 0) {
        return kTypicalBuildSeconds;
    }
    return std::max(1, static_cast<int>(builtSeconds_ / built_ + 0.5));
}

void BuildJobs::failLocked(const std::string& id, Job& job, std::string failure,
                           std::string detail) {
    job.stage = JobStage::Failed;
    job.stageSince = Clock::now();
    // Clearing busy lets expire() collect the failed job if it is never polled.
    job.busy = false;
    note("job " + id + " failed: " + logSafe(failure));
    job.failure = std::move(failure);
    job.failureDetail = std::move(detail);
}

// The package scan runs without the mutex so other calls go on meanwhile; the job is looked up
// again afterwards because it may have been discarded during the scan.
void BuildJobs::intakeLoop() {
    for (;;) {
        std::string id;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !intake_.empty(); });
            if (stopping_) {
                return;
            }
            id = intake_.front();
            intake_.pop_front();
        }
        PackageScan scan = scanPackage(jobDir(id) + "/upload", settings_.build.unpack);
        std::lock_guard lock(mutex_);
        auto found = jobs_.find(id);
        if (found == jobs_.end()) {
            continue;
        }
        Job& job = found->second;
        job.busy = false;
        if (!scan.ok) {
            failLocked(id, job, scan.problem, "");
            continue;
        }
        job.procVersion = std::move(scan.procVersion);
        // job.form has a value here, since uploaded() queues only jobs with a form; its
        // versionMajor fills the key's module type.
        job.key =
            CacheKey{kernelFingerprint(job.procVersion), job.form->versionMajor, job.form->beta};
        note("job " + id + ": package for " + keyText(job.key) + ", \"" +
             logSafe(kernelVersionLine(job.procVersion), 160) + "\", " +
             std::to_string(scan.members) + " members");
        admitLocked(id, job);
    }
}

// Runs under the mutex, so the copy holds up every other call. A failed copy returns false and the
// caller builds instead.
bool BuildJobs::serveFromCacheLocked(const std::string& id, Job& job) {
    if (cache_ == nullptr) {
        return false;
    }
    CacheLookup found = cache_->find(job.key);
    if (!found.module) {
        return false;
    }
    // A copy of its own keeps the job's module as it is, whatever happens
    // to the cache before the download.
    std::string path = jobDir(id) + "/module.ko";
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || copyStream(found.module->fd.get(), out.get()) < 0) {
        note("job " + id + ": cannot copy the cached module: " + describeError(path, errno));
        return false;
    }
    job.stage = JobStage::Done;
    job.stageSince = Clock::now();
    job.moduleName = found.module->name;
    job.modulePath = path;
    return true;
}

// The job waits behind another job building the same slot, takes the cached module, or claims the
// slot and joins the build queue, in that order of preference. The job's own entry in building_
// never makes it wait on itself.
void BuildJobs::admitLocked(const std::string& id, Job& job) {
    const std::string slot = slotName(job.key);
    auto building = building_.find(slot);
    if (building != building_.end() && building->second != id) {
        job.leader = building->second;
        job.stage = JobStage::Queued;
        note("job " + id + " waits for job " + job.leader + ", which builds for the same kernel");
        return;
    }
    if (serveFromCacheLocked(id, job)) {
        note("job " + id + ": " + job.moduleName + " for " + keyText(job.key) +
             " taken from the cache");
        return;
    }
    building_[slot] = id;
    job.stage = JobStage::Queued;
    job.stageSince = Clock::now();
    job.busy = true;
    buildQueue_.push_back(id);
    work_.notify_all();
}

void BuildJobs::builderLoop() {
    for (;;) {
        std::string id;
        {
            std::unique_lock lock(mutex_);
            // Same wait as intake, on the build queue.
            work_.wait(lock, [this] { return stopping_ || !buildQueue_.empty(); });
            if (stopping_) {
                return;
            }
            id = buildQueue_.front();
            buildQueue_.pop_front();
        }
        buildOne(id);
    }
}

// The request data is copied under the lock and the build runs without it; each observer callback
// looks the job up again because it may be gone by then.
void BuildJobs::buildOne(const std::string& id) {
    BuildRequest request;
    CacheKey key;
    {
        std::lock_guard lock(mutex_);
        auto found = jobs_.find(id);
        if (found == jobs_.end()) {
            return;
        }
        request.procVersion = found->second.procVersion;
        key = found->second.key;
    }
    request.jobDir = jobDir(id);
    request.packagePath = request.jobDir + "/upload";
    note("job " + id + ": building for " + keyText(key));
    auto started = Clock::now();

    BuildObserver observer;
    observer.cancel = &cancel_;
    observer.phase = [&](BuildPhase phase) {
        std::lock_guard lock(mutex_);
        auto found = jobs_.find(id);
        if (found != jobs_.end()) {
            found->second.stage =
                phase == BuildPhase::Unpacking ? JobStage::Unpacking : JobStage::Compiling;
            found->second.stageSince = Clock::now();
        }
    };
    observer.unpacked = [&](double fraction) {
        std::lock_guard lock(mutex_);
        auto found = jobs_.find(id);
        if (found != jobs_.end()) {
            found->second.unpacked = fraction;
        }
    };
    BuildOutcome outcome;
    if (!buildProblem_.empty()) {
        outcome.failure =
            "The build service is not set up to build modules: " + buildProblem_ + ".";
    } else {
        outcome = buildModule(request, settings_.build, observer);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string name = moduleNameFor(key.moduleType);
    bool cached = false;
    // Insertion into the cache happens before the lock is retaken, so other calls are not held up
    // by it.
    if (outcome.ok && outcome.shareable && cache_ != nullptr) {
        CacheInsert inserted = cache_->insert(key, name, outcome.modulePath);
        cached = inserted.ok;
        note("job " + id + ": " +
             (cached ? "cached " + inserted.path : "not cached: " + inserted.error));
    } else if (outcome.ok) {
        note("job " + id + ": module kept for this job only: " + logSafe(outcome.notShared));
    }

    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    if (found != jobs_.end()) {
        Job& job = found->second;
        job.busy = false;
        if (outcome.ok) {
            job.stage = JobStage::Done;
            job.stageSince = Clock::now();
            job.moduleName = name;
            job.modulePath = outcome.modulePath;
            // Only successful builds feed the running average that status() uses for compile
            // progress.
            builtSeconds_ += seconds;
            ++built_;
            char took[32];
            std::snprintf(took, sizeof took, "%.1f", seconds);
            note("job " + id + ": built " + name + " for kernel release " + outcome.release +
                 " in " + took + " s (" + outcome.detail + ")");
        } else {
            if (!outcome.detail.empty()) {
                note("job " + id + ": " + logSafe(outcome.detail));
            }
            failLocked(id, job, outcome.failure, outcome.logTail);
        }
    }
    auto building = building_.find(slotName(key));
    // The slot is freed only while this job holds it.
    if (building != building_.end() && building->second == id) {
        building_.erase(building);
    }
    // The jobs that waited take the cached module, or go through intake's
    // choice again: a build of another package proves nothing for theirs.
    for (auto& [waiting, job] : jobs_) {
        if (job.leader == id) {
            job.leader.clear();
            admitLocked(waiting, job);
        }
    }
}

}  // namespace keldra::service
