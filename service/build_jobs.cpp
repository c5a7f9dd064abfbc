#include "service/build_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "service/files.h"
#include "service/module_cache.h"

namespace keldra::service {
namespace {

// failure.txt is shown to users; a bigger file is cut to this size.
constexpr size_t kMaxFailureText = 64 * 1024;

std::string readLimited(const std::string& path, size_t limit, int& error) {
    error = 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = errno;
        return {};
    }
    std::string text(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            return {};
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

// What the prepared directory says a finished build gives.
struct PreparedResult {
    std::string modulePath;  // set on success
    std::string moduleName;
    std::string failure;  // set on failure: plain words
    std::string detail;   // the text of failure.txt
};

PreparedResult readPrepared(const std::string& dir) {
    PreparedResult result;
    if (dir.empty()) {
        result.failure =
            "This build service has no build results to give: it was started without prepared "
            "build results, so it cannot provide a module for this kernel.";
        return result;
    }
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

BuildJobs::BuildJobs(JobSettings settings) : settings_(std::move(settings)) {}

BuildJobs::~BuildJobs() = default;

std::string BuildJobs::jobsDir() const { return settings_.workDir + "/jobs"; }

std::string BuildJobs::jobDir(const std::string& id) const { return jobsDir() + "/" + id; }

bool BuildJobs::start(std::string& error) {
    std::string dir = jobsDir();
    if (!makeDirectories(dir, 0700)) {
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
    for (const std::string& name : leftovers) {
        if (!removeTree(dir + "/" + name)) {
            error = "cannot remove the old job " + describeError(dir + "/" + name, errno);
            return false;
        }
    }
    return true;
}

std::optional<NewJob> BuildJobs::create(std::string& error) {
    std::string id = randomJobId();
    if (id.empty()) {
        error = "no random bytes for a job id: " + describeError("getrandom", errno);
        return std::nullopt;
    }
    std::string dir = jobDir(id);
    if (::mkdir(dir.c_str(), 0700) != 0) {
        error = "cannot create the job directory " + describeError(dir, errno);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    Job job;
    job.created = Clock::now();
    jobs_[id] = job;
    return NewJob{id, dir + "/upload"};
}

void BuildJobs::uploaded(const std::string& id, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    if (found != jobs_.end() && found->second.stage == JobStage::Uploading) {
        found->second.stage = JobStage::Received;
        found->second.uploadBytes = bytes;
    }
}

void BuildJobs::discard(const std::string& id) {
    std::lock_guard lock(mutex_);
    removeLocked(id);
}

void BuildJobs::removeLocked(const std::string& id) {
    jobs_.erase(id);
    removeTree(jobDir(id));
}

void BuildJobs::finish(const std::string& id, Job& job, JobStatus& status) {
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
            status.stage = JobStage::Done;
            return;
        }
        prepared.failure =
            "The build service could not hand over the built module (" + copyError + ").";
    }
    status.stage = JobStage::Failed;
    status.failure = prepared.failure;
    status.failureDetail = prepared.detail;
    removeLocked(id);
}

JobStatus BuildJobs::advance(const std::string& id) {
    JobStatus status;
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    if (found == jobs_.end() || found->second.stage == JobStage::Uploading) {
        return status;
    }
    status.found = true;
    Job& job = found->second;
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
    return status;
}

JobDownload BuildJobs::takeDownload(const std::string& id) {
    JobDownload download;
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    if (found == jobs_.end() || found->second.stage != JobStage::Done) {
        return download;
    }
    download.name = found->second.moduleName;
    if (!settings_.scenarioModule) {
        std::string path = jobDir(id) + "/module";
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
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

size_t BuildJobs::expire(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> old;
    for (const auto& [id, job] : jobs_) {
        // A job whose upload is still arriving belongs to a live connection;
        // that connection discards it if the upload fails.
        if (job.stage != JobStage::Uploading && now - job.created > settings_.retention) {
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

}  // namespace keldra::service
