// Build jobs. An upload becomes a job with an unguessable id and a private
// directory under <work-dir>/jobs holding the uploaded package.
//
// Real builds (the normal case) run in the background: an intake thread
// reads each package's copy of /proc/version (the kernel fingerprint) and
// settles the job at once from the module cache when it can; otherwise the
// job is queued for one of a few builder threads (at most `maxBuilds`
// builds at once), which unpack, compile and, when the package is an
// unaltered copy of the service's own header set, put the module into the
// cache. Jobs for a kernel whose build is already under way wait for that
// build instead of making their own. Status requests only look.
//
// Simulated builds (with a directory of prepared results, or a fault
// scenario that supplies the module) are for the client's tests: each
// status request moves a job one stage on (queued, unpacking, compiling,
// done), and the result is the prepared directory's one .ko file, or the
// failure its failure.txt describes.
//
// A job's directory goes when the job ends (its module downloaded, or its
// failure shown) and when it is older than the retention time and no
// thread works on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/module_build.h"
#include "service/module_cache.h"
#include "service/multipart.h"
#include "service/service_log.h"
#include "util/handles.h"

namespace keldra::service {

enum class JobStage {
    Uploading,  // the upload is still arriving; unknown to status requests
    Received,   // uploaded, not yet looked at
    Queued,     // waiting for a build slot, or for another job's build
    Unpacking,
    Compiling,
    Done,    // the module waits for its download
    Failed,  // shown once, then the job is gone
};

// The progress text and completion figure of simulated builds' stages.
struct StageProgress {
    const char* text;
    int percent;
};
StageProgress stageProgress(JobStage stage);
// The build time status pages give until real builds have been timed, in
// seconds; simulated builds always give it.
inline constexpr int kTypicalBuildSeconds = 90;

// Job ids are 32 lower-case hex digits (128 random bits).
bool isJobId(std::string_view text);

struct JobSettings {
    std::string workDir;      // jobs live in <workDir>/jobs/<id>
    std::string preparedDir;  // set: simulated builds with these results
    std::chrono::seconds retention{3600};
    // The module comes from a fault scenario: simulated builds that all
    // succeed without reading prepared results.
    bool scenarioModule = false;
    BuildSettings build;  // real builds
    int maxBuilds = 2;    // real builds at once
};

struct NewJob {
    std::string id;
    std::string uploadPath;  // where the upload's bytes (the package) go
};

// What a status request shows of a job.
struct JobStatus {
    bool found = false;
    JobStage stage = JobStage::Received;
    std::string text;  // the progress text of an unfinished job
    int percent = 0;
    int averageSeconds = kTypicalBuildSeconds;
    std::string failure;        // Failed: what went wrong, in plain words
    std::string failureDetail;  // Failed: failure.txt or the end of the build log
};

struct JobDownload {
    bool found = false;
    std::string name;  // the module's file name
    UniqueFd fd;       // open on the module; empty for a scenario's module
    uint64_t size = 0;
};

class BuildJobs {
public:
    using Clock = std::chrono::steady_clock;

    // `cache` and `log` may be null (then nothing is cached or logged).
    explicit BuildJobs(JobSettings settings, ModuleCache* cache = nullptr,
                       ServiceLog* log = nullptr);
    ~BuildJobs();
    BuildJobs(const BuildJobs&) = delete;
    BuildJobs& operator=(const BuildJobs&) = delete;

    // Makes <workDir>/jobs, removes what a previous run left there and, for
    // real builds, starts the threads. The work directory stays locked while
    // this object lives: a second service on the same directory would
    // destroy this one's jobs.
    bool start(std::string& error);
    // Ends the threads; builds under way are stopped and fail.
    void stop();

    bool simulated() const { return !settings_.preparedDir.empty() || settings_.scenarioModule; }
    // Why real builds cannot work (empty: they can); set by start().
    const std::string& buildProblem() const { return buildProblem_; }

    // A new job in state Uploading with its directory made.
    std::optional<NewJob> create(std::string& error);
    // The upload arrived whole; `form` is its checked form, none for a
    // simulated build's upload that was no form. A real build starts.
    void uploaded(const std::string& id, uint64_t bytes, const std::optional<UploadForm>& form);
    // The upload failed: the job and its directory go.
    void discard(const std::string& id);

    // Where the job is (a simulated job moves one stage on first). A failed
    // job is removed once its status has been given.
    JobStatus status(const std::string& id);

    // The module of a Done job, opened; the job is removed. Not found for
    // any other job.
    JobDownload takeDownload(const std::string& id);

    // Removes every job created more than the retention time before `now`
    // that no thread works on; returns how many went.
    size_t expire(Clock::time_point now);

    size_t count() const;

private:
    struct Job {
        JobStage stage = JobStage::Uploading;
        Clock::time_point created;
        Clock::time_point stageSince;
        uint64_t uploadBytes = 0;
        std::string moduleName;
        std::string modulePath;
        // Real builds.
        std::optional<UploadForm> form;
        CacheKey key;
        std::string procVersion;
        std::string leader;  // the job whose build this one waits for
        bool busy = false;   // a thread works on it
        double unpacked = 0;
        std::string failure;
        std::string failureDetail;
    };

    std::string jobsDir() const;
    std::string jobDir(const std::string& id) const;
    void removeLocked(const std::string& id);
    void note(const std::string& text);
    // Simulated builds.
    JobStatus advance(const std::string& id, Job& job);
    void finish(const std::string& id, Job& job, JobStatus& status);
    // Real builds.
    void intakeLoop();
    void builderLoop();
    void admitLocked(const std::string& id, Job& job);
    bool serveFromCacheLocked(const std::string& id, Job& job);
    void buildOne(const std::string& id);
    void failLocked(const std::string& id, Job& job, std::string failure, std::string detail);
    int averageSecondsLocked() const;

    JobSettings settings_;
    ModuleCache* cache_;
    ServiceLog* log_;
    std::string buildProblem_;
    UniqueFd lock_;
    mutable std::mutex mutex_;
    std::map<std::string, Job> jobs_;
    std::map<std::string, std::string> building_;  // cache slot path -> the job that builds it
    std::deque<std::string> intake_;
    std::deque<std::string> buildQueue_;
    std::condition_variable work_;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::vector<std::thread> threads_;
    double builtSeconds_ = 0;  // successful real builds: total time and count
    int built_ = 0;
};

// 32 lower-case hex digits from the kernel's random source; empty when it
// cannot give any.
std::string randomJobId();

}  // namespace keldra::service
