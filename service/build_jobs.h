// Build jobs. An upload becomes a job with an unguessable id and a private
// directory under <work-dir>/jobs holding the uploaded bytes. This service
// does not compile: each status request of an unfinished job moves it one
// stage on (queued, unpacking, compiling, done), and at the end the result
// comes from a directory of prepared build results: its one .ko file is the
// module, a failure.txt there makes the build fail with that text. A job's
// directory goes away when the job ends (its module downloaded, or its
// failure shown) and when it is older than the retention time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/handles.h"

namespace keldra::service {

enum class JobStage {
    Uploading,  // the upload is still arriving; unknown to status requests
    Received,   // uploaded, no status asked yet
    Queued,
    Unpacking,
    Compiling,
    Done,    // the module waits for its download
    Failed,  // shown once, then the job is gone
};

// The progress text and completion figure that status pages show for a
// stage.
struct StageProgress {
    const char* text;
    int percent;
};
StageProgress stageProgress(JobStage stage);
// The build time status pages give as the usual one, in seconds.
inline constexpr int kTypicalBuildSeconds = 90;

// Job ids are 32 lower-case hex digits (128 random bits).
bool isJobId(std::string_view text);

struct JobSettings {
    std::string workDir;      // jobs live in <workDir>/jobs/<id>
    std::string preparedDir;  // empty: no build results to give
    std::chrono::seconds retention{3600};
    // The module comes from a fault scenario: every job succeeds and no
    // prepared result is read.
    bool scenarioModule = false;
};

struct NewJob {
    std::string id;
    std::string uploadPath;  // where the upload's bytes go
};

// What a status request of a job shows after it moved the job on.
struct JobStatus {
    bool found = false;
    JobStage stage = JobStage::Received;
    std::string failure;        // Failed: what went wrong, in plain words
    std::string failureDetail;  // Failed: the text of failure.txt, if any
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

    explicit BuildJobs(JobSettings settings);
    ~BuildJobs();
    BuildJobs(const BuildJobs&) = delete;
    BuildJobs& operator=(const BuildJobs&) = delete;

    // Makes <workDir>/jobs and removes what a previous run left there. The
    // work directory stays locked while this object lives: a second service
    // on the same directory would destroy this one's jobs.
    bool start(std::string& error);

    // A new job in state Uploading with its directory made.
    std::optional<NewJob> create(std::string& error);
    // The upload arrived whole: the job is Received.
    void uploaded(const std::string& id, uint64_t bytes);
    // The upload failed: the job and its directory go.
    void discard(const std::string& id);

    // Moves the job one stage on and says where it is. Reaching the end
    // settles the result from the prepared directory; a failed job is
    // removed once its status has been given.
    JobStatus advance(const std::string& id);

    // The module of a Done job, opened; the job is removed. Not found for
    // any other job.
    JobDownload takeDownload(const std::string& id);

    // Removes every job created more than the retention time before `now`;
    // returns how many went.
    size_t expire(Clock::time_point now);

    size_t count() const;

private:
    struct Job {
        JobStage stage = JobStage::Uploading;
        Clock::time_point created;
        uint64_t uploadBytes = 0;
        std::string moduleName;
    };

    std::string jobsDir() const;
    std::string jobDir(const std::string& id) const;
    // Settles a job that reached the end of its stages.
    void finish(const std::string& id, Job& job, JobStatus& status);
    void removeLocked(const std::string& id);

    JobSettings settings_;
    UniqueFd lock_;
    mutable std::mutex mutex_;
    std::map<std::string, Job> jobs_;
};

// 32 lower-case hex digits from the kernel's random source; empty when it
// cannot give any.
std::string randomJobId();

}  // namespace keldra::service
