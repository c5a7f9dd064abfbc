// Build jobs: ids, the work directory across restarts, and retention.
#include "service/build_jobs.h"

#include <gtest/gtest.h>

#include <set>

#include "scratch_dir.h"

namespace keldra::service {
namespace {

using testing::ScratchDir;

// Settings rooted at workDir, with a prepared directory that does not exist and a 60-second
// retention that the expire test's 30 and 61 seconds fall either side of.
JobSettings simulatedIn(const std::string& workDir) {
    JobSettings settings;
    settings.workDir = workDir;
    settings.preparedDir = "/nonexistent";
    settings.retention = std::chrono::seconds(60);
    return settings;
}

TEST(BuildJobs, IdsAreRandomHex) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        std::string id = randomJobId();
        EXPECT_TRUE(isJobId(id)) << id;
        ids.insert(id);
    }
    // 200 distinct ids from 200 calls means no repeats in this sample.
    EXPECT_EQ(ids.size(), 200u);
}

TEST(BuildJobs, StartClearsWhatAnEarlierRunLeft) {
    ScratchDir dir;
    // start removes every entry under work/jobs, both a job-shaped directory and a stray file, but
    // nothing beside jobs.
    dir.write("work/jobs/" + std::string(32, 'a') + "/upload", "old upload");
    dir.write("work/jobs/stray-file", "x");
    dir.write("work/keep", "not a job");
    BuildJobs jobs(simulatedIn(dir / "work"));
    std::string error;
    ASSERT_TRUE(jobs.start(error)) << error;
    EXPECT_FALSE(ScratchDir::exists(dir / "work/jobs/" + std::string(32, 'a')));
    EXPECT_FALSE(ScratchDir::exists(dir / "work/jobs/stray-file"));
    EXPECT_TRUE(ScratchDir::exists(dir / "work/keep"));

    // A work directory that is a plain file makes start fail with an error naming that path.
    BuildJobs unusable(simulatedIn(dir / "work/keep"));
    EXPECT_FALSE(unusable.start(error));
    EXPECT_NE(error.find(dir / "work/keep"), std::string::npos) << error;
}

TEST(BuildJobs, RetentionRemovesOldJobsOnly) {
    ScratchDir dir;
    BuildJobs jobs(simulatedIn(dir / "work"));
    std::string error;
    ASSERT_TRUE(jobs.start(error));
    auto finished = jobs.create(error);
    ASSERT_TRUE(finished) << error;
    // Marks the first job as uploaded, so retention applies to it, while the second is left
    // mid-upload.
    jobs.uploaded(finished->id, 0, std::nullopt);
    auto uploading = jobs.create(error);
    ASSERT_TRUE(uploading) << error;

    auto now = BuildJobs::Clock::now();
    EXPECT_EQ(jobs.expire(now + std::chrono::seconds(30)), 0u);
    // At 61 seconds exactly one job, the finished one, goes, taking its directory and its status
    // with it.
    EXPECT_EQ(jobs.expire(now + std::chrono::seconds(61)), 1u);
    EXPECT_FALSE(ScratchDir::exists(dir / "work/jobs/" + finished->id));
    EXPECT_EQ(jobs.status(finished->id).found, false);
    // An upload still arriving belongs to its connection, whatever its age.
    EXPECT_TRUE(ScratchDir::exists(dir / "work/jobs/" + uploading->id));
    EXPECT_EQ(jobs.count(), 1u);
    // Nor can its status be asked before it is whole.
    EXPECT_FALSE(jobs.status(uploading->id).found);
    // discard is what removes the unfinished upload and brings the count to zero.
    jobs.discard(uploading->id);
    EXPECT_FALSE(ScratchDir::exists(dir / "work/jobs/" + uploading->id));
    EXPECT_EQ(jobs.count(), 0u);
}

}  // namespace
}  // namespace keldra::service
