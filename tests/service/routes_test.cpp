// The routes: which requests reach which answer, the checks on every
// parameter, and the exact bytes of the replies the client parses.
#include "service/routes.h"

#include <gtest/gtest.h>

#include <thread>

#include "scratch_dir.h"
#include "upload_form.h"
#include "util/md5_hex.h"

namespace keldra::service {
namespace {

using testing::ScratchDir;

// Both are 32 lower-case hex digits, the only form the query checks accept.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kModMd5 = "fedcba9876543210fedcba9876543210";

TEST(LookupQuery, BothClientFormsAndAnyOrder) {
    struct Case {
        std::string query;
        int moduleType;
        int beta;
        std::string moduleMd5;
    };
    // The parameters may come in any order. go, nd, gen and mod_md5 are optional, and cmajor
    // becomes moduleType. When mod_md5 is absent, moduleMd5 stays empty.
    const Case cases[] = {
        {"md5=" + kMd5 + "&go=1&cmajor=3&beta=0&nd=1&mod_md5=" + kModMd5 + "&gen=1", 3, 0, kModMd5},
        {"md5=" + kMd5 + "&go=1&cmajor=4&nd=1&beta=1", 4, 1, ""},
        {"beta=1&cmajor=3&md5=" + kMd5, 3, 1, ""},
        {"mod_md5=" + kModMd5 + "&gen=1&nd=1&beta=0&cmajor=4&go=1&md5=" + kMd5, 4, 0, kModMd5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::string problem;
        auto lookup = parseLookupQuery(c.query, problem);
        ASSERT_TRUE(lookup.has_value()) << problem;
        EXPECT_EQ(lookup->key.kernelMd5, kMd5);
        EXPECT_EQ(lookup->key.moduleType, c.moduleType);
        EXPECT_EQ(lookup->key.beta, c.beta);
        EXPECT_EQ(lookup->moduleMd5, c.moduleMd5);
    }
}

TEST(LookupQuery, RefusedParameters) {
    const std::string tail = "&go=1&cmajor=3&nd=1&beta=0";
    const std::string cases[] = {
        "md5=" + std::string(32, 'A') + tail,  // upper-case digits
        "md5=" + kMd5.substr(1) + tail,        // 31 digits
        "md5=" + kMd5 + "0" + tail,            // 33 digits
        "md5=../../../../etc/passwd" + tail,   // a path
        "md5=" + kMd5 + "&cmajor=5&beta=0",    // unknown module type
        "md5=" + kMd5 + "&cmajor=03&beta=0",   // not exactly 3
        "md5=" + kMd5 + "&cmajor=3&beta=2",    // beta is 0 or 1
        "md5=" + kMd5 + "&cmajor=3&beta=+1",
        "md5=" + kMd5 + tail + "&mod_md5=xyz",    // bad module fingerprint
        "md5=" + kMd5 + "&go=0&cmajor=3&beta=0",  // flags are 1
        "md5=" + kMd5 + tail + "&debug=1",        // unknown parameter
        "md5=" + kMd5 + "&cmajor=3",              // beta missing
        "cmajor=3&beta=0",                        // md5 missing
        "md5=" + kMd5 + "&md5=" + kMd5 + tail,    // twice
        "md5=" + kMd5 + "&cmajor=3&beta",         // no value
        "",
    };
    // A refusal must give both a nullopt and a non-empty problem text.
    for (const std::string& query : cases) {
        SCOPED_TRACE(query);
        std::string problem;
        EXPECT_FALSE(parseLookupQuery(query, problem).has_value());
        EXPECT_FALSE(problem.empty());
    }
}

// The head has no headers and no Content-Length. post() adds those itself.
RequestHead headOf(const std::string& method, const std::string& target) {
    RequestHead head;
    head.method = method;
    head.target = target;
    head.version = "HTTP/1.0";
    return head;
}

TEST(Classify, MethodPathAndParameters) {
    const std::string job(32, 'a');
    struct Case {
        std::string method;
        std::string target;
        RequestKind kind;
        bool valid;
    };
    // The kind comes from the method and the exact, case-sensitive path alone, and the parameters
    // only decide valid. So a lookup with md5 alone is still a Lookup, only an invalid one. The
    // index ignores its query. A job must be exactly 32 characters with no other parameter. Any
    // method other than GET or POST on a known page gives Other.
    const Case cases[] = {
        {"GET", "/index.php", RequestKind::Index, true},
        {"GET", "/index.php?x=1", RequestKind::Index, true},
        {"GET", "/cache-module.php?md5=" + kMd5 + "&go=1&cmajor=3&nd=1&beta=0", RequestKind::Lookup,
         true},
        {"GET", "/cache-module.php?md5=" + kMd5, RequestKind::Lookup, false},
        {"POST", "/process.php", RequestKind::Upload, true},
        {"GET", "/status.php?job=" + job, RequestKind::Status, true},
        {"GET", "/download.php?job=" + job, RequestKind::Download, true},
        {"GET", "/status.php?job=" + job.substr(1), RequestKind::Status, false},
        {"GET", "/status.php?job=../" + job.substr(3), RequestKind::Status, false},
        {"GET", "/status.php?job=" + job + "&x=1", RequestKind::Status, false},
        {"GET", "/download.php", RequestKind::Download, false},
        {"GET", "/process.php", RequestKind::Other, false},
        {"POST", "/index.php", RequestKind::Other, false},
        {"GET", "/", RequestKind::Other, false},
        {"GET", "/INDEX.PHP", RequestKind::Other, false},
        {"DELETE", "/status.php?job=" + job, RequestKind::Other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Route route = classify(headOf(c.method, c.target));
        EXPECT_EQ(route.kind, c.kind);
        EXPECT_EQ(route.valid, c.valid);
    }
}

TEST(ReplyBytes, ForwardAndAttachmentHeads) {
    // The forward's Content-Length must equal the size of its body, and Location must point at the
    // status page of the same job.
    Reply forward = uploadAcceptedReply(std::string(32, 'b'));
    const std::string location = "/status.php?job=" + std::string(32, 'b');
    EXPECT_EQ(forward.status, 302);
    EXPECT_EQ(forward.head,
              "HTTP/1.1 302 Found\r\n"
              "Location: " +
                  location +
                  "\r\n"
                  "Content-Type: text/html; charset=us-ascii\r\n"
                  "Content-Length: " +
                  std::to_string(forward.body.size()) +
                  "\r\n"
                  "Connection: close\r\n\r\n");

    EXPECT_EQ(attachmentHead("backupdriver.ko", 123456),
              "HTTP/1.1 200 OK\r\n"
              "Content-Disposition: attachment; filename=backupdriver.ko\r\n"
              "Content-Length: 123456\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Connection: close\r\n\r\n");
}

TEST(ReplyBytes, Pages) {
    const std::string index = indexReply().head + indexReply().body;
    EXPECT_EQ(index,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/html; charset=us-ascii\r\n"
              "Content-Length: 174\r\n"
              "Connection: close\r\n\r\n"
              "<html>\n<head><title>Keldra kernel module build service</title></head>\n<body>\n"
              "<h1>Keldra kernel module build service</h1>\n"
              "<p>The build service is running.</p>\n"
              "</body>\n</html>\n");
    // Checks that the 174 in the head matches the body actually sent.
    EXPECT_EQ(indexReply().body.size(), 174u);

    // A miss is a plain page: no status comment, nothing the client could
    // take for an attachment.
    Reply miss = lookupMissReply();
    EXPECT_TRUE(miss.head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(miss.body.find("No pre-built module exists for this kernel."), std::string::npos);
    EXPECT_EQ(miss.body.find("<!-- STATUS:"), std::string::npos);
    EXPECT_EQ((miss.head + miss.body).find("filename"), std::string::npos);

    Reply bad = badRequestReply("cmajor must be 3 or 4.");
    EXPECT_TRUE(bad.head.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: "));
    EXPECT_TRUE(notFoundReply("x").head.starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(ReplyBytes, StatusAndFailurePages) {
    const std::string job(32, 'c');
    JobStatus compiling;
    compiling.stage = JobStage::Compiling;
    compiling.text = "Compiling module";
    compiling.percent = 60;
    // The third argument asks for the URL comment. AVGTIME is expected as 90 even though the test
    // sets no time in the status.
    std::string page = statusPage(job, compiling, true);
    EXPECT_NE(page.find("\n<!-- STATUS: Compiling module -->\n"
                        "<!-- PERCENT: 60 -->\n"
                        "<!-- AVGTIME: 90 -->\n"
                        "<!-- URL: /status.php?job=" +
                        job + " -->\n"),
              std::string::npos)
        << page;
    JobStatus queued;
    queued.text = "Queued";
    queued.percent = 5;
    // With false as the last argument, the URL comment is left out while STATUS is still written.
    std::string noUrl = statusPage(job, queued, false);
    EXPECT_NE(noUrl.find("<!-- STATUS: Queued -->\n"), std::string::npos);
    EXPECT_EQ(noUrl.find("<!-- URL: "), std::string::npos);

    // The second argument is the build log. It is HTML-escaped, so < becomes &lt; and & becomes
    // &amp;, and it is placed in a pre block. The page carries no STATUS comment.
    std::string failure = failurePage("The kernel module could not be built for this kernel.",
                                      "make: *** [<builtin>: x.o] Error 1\nfoo & bar");
    EXPECT_EQ(failure.find("<!-- STATUS:"), std::string::npos);
    EXPECT_NE(
        failure.find("<pre>\nmake: *** [&lt;builtin&gt;: x.o] Error 1\nfoo &amp; bar\n</pre>"),
        std::string::npos)
        << failure;
}

// The routes over a real cache and job store in a scratch directory.
class AnswerTest : public ::testing::Test {
protected:
    // Passed to ServiceContext as the upload limit. The RefusedUploads cases and the largest
    // accepted form are built around it.
    static constexpr uint64_t kMaxUpload = 4000;
    // The members are initialised in declaration order, so dir_ exists before cache_ is built
    // under it. They are destroyed in reverse order: context_, then jobs_, then cache_, then dir_.
    ScratchDir dir_;
    ModuleCache cache_{dir_ / "cache"};
    std::unique_ptr<BuildJobs> jobs_;
    std::unique_ptr<ServiceContext> context_;

    // Simulated builds from `preparedDir`, or real ones when it is empty
    // (with no module source: such builds fail).
    void startJobs(const std::string& preparedDir, Scenario scenario = Scenario::None) {
        // context_ refers to *jobs_ and cache_, so it must be dropped before jobs_ is replaced.
        context_.reset();
        jobs_.reset();
        JobSettings settings;
        settings.workDir = dir_ / "work";
        settings.preparedDir = preparedDir;
        settings.scenarioModule = suppliesModule(scenario);
        // The path is never created, so any real build started from these settings has no module
        // source.
        settings.build.moduleSource = dir_ / "no-module-source";
        jobs_ = std::make_unique<BuildJobs>(settings, &cache_);
        std::string error;
        // ASSERT inside a void helper only ends the helper. The test goes on unless it checks for
        // a fatal failure itself.
        ASSERT_TRUE(jobs_->start(error)) << error;
        context_ =
            std::make_unique<ServiceContext>(ServiceContext{cache_, *jobs_, scenario, kMaxUpload});
    }

    void SetUp() override { startJobs(""); }

    Reply get(const std::string& target) {
        // No body bytes are buffered and the read callback gives none.
        BodyReader body("", [](char*, size_t) -> long { return 0; });
        return answer(headOf("GET", target), body, *context_);
    }

    Reply post(std::optional<uint64_t> length, const std::string& sent,
               const std::string& contentType = "multipart/form-data; boundary=" +
                                                std::string(testing::kToolBoundary)) {
        RequestHead head = headOf("POST", "/process.php");
        // A nullopt length sends no Content-Length, and an empty contentType sends no Content-Type
        // header.
        head.contentLength = length;
        if (!contentType.empty()) {
            head.headers.emplace_back("Content-Type", contentType);
        }
        BodyReader body(sent, [](char*, size_t) -> long { return 0; });
        return answer(head, body, *context_);
    }

    // The tool's form around `package`, with the two LF bytes after it.
    Reply postForm(const std::string& package) {
        std::string form = testing::toolForm(package);
        // The declared length covers the form only. The two LF bytes are sent past it and must not
        // be read as part of the body, as the "length two too many" case shows.
        return post(form.size(), form + "\n\n");
    }

    static std::string locationOf(const Reply& reply) {
        size_t start = reply.head.find("Location: ");
        EXPECT_NE(start, std::string::npos) << reply.head;
        // Skips the 10 characters of "Location: ". The value runs to the next CRLF.
        start += 10;
        return reply.head.substr(start, reply.head.find("\r\n", start) - start);
    }

    // Posts an upload and follows it to the end: the three status pages,
    // then the reply that ends the conversation.
    Reply uploadAndFollow(std::string& jobId) {
        Reply accepted = postForm("0123456789");
        EXPECT_EQ(accepted.status, 302);
        std::string location = locationOf(accepted);
        EXPECT_TRUE(location.starts_with("/status.php?job=")) << location;
        // Skips the 16 characters of "/status.php?job=".
        jobId = location.substr(16);
        EXPECT_TRUE(isJobId(jobId)) << jobId;
        // Only the package bytes of the form are stored as the job's upload.
        EXPECT_EQ(ScratchDir::read(dir_ / "work/jobs/" + jobId + "/upload"), "0123456789");
        // In these simulated builds, each status request is expected to show the next stage in
        // turn, and each page repeats its own URL.
        for (const char* stage : {"Queued", "Unpacking kernel headers", "Compiling module"}) {
            Reply page = get(location);
            EXPECT_EQ(page.status, 200);
            EXPECT_NE(page.body.find("<!-- STATUS: " + std::string(stage) + " -->"),
                      std::string::npos)
                << page.body;
            EXPECT_NE(page.body.find("<!-- URL: " + location + " -->"), std::string::npos);
        }
        // The fourth request gets the reply that ends the job: a forward to the download, or a
        // failure page.
        return get(location);
    }
};

TEST_F(AnswerTest, LookupMissAndHit) {
    const std::string target = "/cache-module.php?md5=" + kMd5 + "&go=1&cmajor=3&nd=1&beta=0";
    Reply miss = get(target);
    // A miss must be byte for byte the reply from lookupMissReply.
    EXPECT_EQ(miss.head + miss.body, lookupMissReply().head + lookupMissReply().body);

    std::string module = dir_.write("m.ko", "the module");
    // The key {kMd5, 3, 0} matches the query's md5, cmajor=3 and beta=0.
    ASSERT_TRUE(cache_.insert({kMd5, 3, 0}, "backupdriver.ko", module).ok);
    Reply hit = get(target);
    // 10 is the length of "the module". The body is sent from the open file, not from body.
    EXPECT_EQ(hit.head, attachmentHead("backupdriver.ko", 10));
    EXPECT_EQ(hit.fileBytes, 10u);
    EXPECT_EQ(testing::readAll(hit.file.get()), "the module");
    EXPECT_NE(hit.note.find("hit backupdriver.ko"), std::string::npos) << hit.note;

    // cmajor=9 is refused with 400, not answered as a miss.
    Reply refused = get("/cache-module.php?md5=" + kMd5 + "&go=1&cmajor=9&nd=1&beta=0");
    EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(AnswerTest, UploadFollowedToItsDownload) {
    startJobs(dir_.path() + "/prepared");
    dir_.write("prepared/built-6.1.ko", "built module bytes");
    dir_.write("prepared/README", "not a module");
    std::string job;
    Reply done = uploadAndFollow(job);
    EXPECT_EQ(done.status, 302);
    EXPECT_EQ(locationOf(done), "/download.php?job=" + job);
    // Asking again before the download gives the same forward.
    EXPECT_EQ(locationOf(get("/status.php?job=" + job)), "/download.php?job=" + job);

    Reply download = get("/download.php?job=" + job);
    EXPECT_EQ(download.head, attachmentHead("built-6.1.ko", 18));
    EXPECT_EQ(testing::readAll(download.file.get()), "built module bytes");
    // The job ended with its download.
    EXPECT_FALSE(ScratchDir::exists(dir_ / "work/jobs/" + job));
    EXPECT_EQ(get("/download.php?job=" + job).status, 404);
    EXPECT_EQ(get("/status.php?job=" + job).status, 404);
}

TEST_F(AnswerTest, FailedBuilds) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string prepared;
        std::string explanation;
    };
    // Each case writes its own prepared directory. failure.txt is used even when a module sits
    // beside it, and two .ko files are a failure in their own right.
    const Case cases[] = {
        {"failure.txt", [&] { dir_.write("failed/failure.txt", "cc1: error: <bad> flag\n"); },
         dir_ / "failed", "<pre>\ncc1: error: &lt;bad&gt; flag\n</pre>"},
        {"failure.txt wins over a module",
         [&] {
             dir_.write("both/failure.txt", "no");
             dir_.write("both/m.ko", "m");
         },
         dir_ / "both", "<pre>\nno\n</pre>"},
        {"two modules",
         [&] {
             dir_.write("two/a.ko", "a");
             dir_.write("two/b.ko", "b");
         },
         dir_ / "two", "2 module files where exactly one was expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Restarts the jobs over the same work directory, pointed at this case's prepared
        // directory.
        startJobs(c.prepared);
        std::string job;
        Reply failed = uploadAndFollow(job);
        EXPECT_EQ(failed.status, 200);
        EXPECT_EQ(failed.body.find("<!-- STATUS:"), std::string::npos);
        EXPECT_NE(failed.body.find(c.explanation), std::string::npos) << failed.body;
        // Once the failure page has been given, the job's directory is gone and the job is
        // unknown.
        EXPECT_FALSE(ScratchDir::exists(dir_ / "work/jobs/" + job));
        EXPECT_EQ(get("/status.php?job=" + job).status, 404);
    }
}

TEST_F(AnswerTest, RefusedUploads) {
    const std::string form = testing::toolForm(std::string(200, 'p'));
    struct Case {
        const char* name;
        std::optional<uint64_t> length;
        std::string sent;
        std::string contentType;
        std::string page;  // on the 400 page
    };
    const std::string multipart =
        "multipart/form-data; boundary=" + std::string(testing::kToolBoundary);
    testing::ToolFormFields badArch;
    badArch.arch = "7\n";
    // The declared length must equal the form's size exactly: two bytes more are refused as the
    // form ending early, and one byte less cuts off the closing delimiter.
    const Case cases[] = {
        {"no length", std::nullopt, "", multipart, "must state its Content-Length"},
        {"over --max-upload", kMaxUpload + 1, std::string(kMaxUpload + 1, 'x'), multipart,
         "larger than this service"},
        {"no form", 1000, std::string(1000, 'x'), "", "must be a multipart/form-data form"},
        {"another type", 3, "a=b", "application/x-www-form-urlencoded",
         "must be a multipart/form-data form"},
        {"no boundary", 3, "a=b", "multipart/form-data", "names no usable boundary"},
        // The declared length counts the two LF bytes after the form: the
        // form ends before the body does.
        {"length two too many", form.size() + 2, form + "\n\n", multipart,
         "The form ends after " + std::to_string(form.size()) +
             " bytes, but the Content-Length says " + std::to_string(form.size() + 2)},
        {"length short of the closing line end", form.size() - 1, form + "\n\n", multipart,
         "closing delimiter is missing"},
        {"a bad field", form.size(), testing::toolForm(std::string(200, 'p'), badArch), multipart,
         "The field &quot;arch&quot; must be 1 or 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply refused = post(c.length, c.sent, c.contentType);
        EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_NE(refused.body.find(c.page), std::string::npos) << refused.body;
        // Every refusal leaves a note that begins with upload.
        EXPECT_TRUE(refused.note.starts_with("upload") || refused.note.starts_with("upload of"))
            << refused.note;
        // No refused upload may leave a job behind.
        EXPECT_EQ(jobs_->count(), 0u);
    }
    // Exactly the largest upload accepted.
    std::string largest = testing::toolForm(std::string(kMaxUpload - form.size() + 200, 'p'));
    ASSERT_EQ(largest.size(), kMaxUpload);
    EXPECT_EQ(post(kMaxUpload, largest + "\n\n").status, 302);

    // An upload cut off by the client: no reply, no job left.
    Reply cut = post(500, "only this");
    EXPECT_FALSE(cut.send);
    EXPECT_EQ(jobs_->count(), 1u);  // only the one accepted above
}

// Real builds run in the background: status requests only look, and a
// package that is no tar file fails without any build.
TEST_F(AnswerTest, RealBuildsFailWithTheirReason) {
    Reply accepted = postForm("not a tar file at all");
    ASSERT_EQ(accepted.status, 302);
    std::string location = locationOf(accepted);
    Reply page;
    // Polls for up to 500 tries, 10 ms apart. Until the failure page comes, every status page must
    // still say Queued, since status requests only look at a real build and do not advance it.
    for (int tries = 0; tries < 500; ++tries) {
        page = get(location);
        if (page.body.find("<!-- STATUS:") == std::string::npos) {
            break;
        }
        EXPECT_NE(page.body.find("<!-- STATUS: Queued -->"), std::string::npos) << page.body;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("The package is not a gzip-compressed tar file"), std::string::npos)
        << page.body;
    // After the failure page has been shown once, the job is unknown.
    EXPECT_EQ(get(location).status, 404);
    EXPECT_EQ(jobs_->count(), 0u);
}

TEST_F(AnswerTest, UnknownJobsAndPages) {
    EXPECT_EQ(get("/status.php?job=" + std::string(32, 'd')).status, 404);
    // An id that is not 32 hex characters gets 404, the same answer as an unknown job.
    EXPECT_EQ(get("/status.php?job=nothex").status, 404);
    EXPECT_EQ(get("/download.php?job=" + std::string(32, 'd')).status, 404);
    EXPECT_EQ(get("/admin.php").status, 404);
    EXPECT_TRUE(answerMalformed("x", *context_).head.starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(AnswerTest, ScenarioModuleStandsInForBuildResults) {
    // No prepared directory is given. The scenario's module stands in for the build result, and
    // its name comes out quoted.
    startJobs("", Scenario::AttachmentQuotedName);
    std::string job;
    Reply done = uploadAndFollow(job);
    EXPECT_EQ(locationOf(done), "/download.php?job=" + job);
    Reply download = get("/download.php?job=" + job);
    EXPECT_NE(download.head.find("filename=\"quoted.ko\"\r\n"), std::string::npos);
    EXPECT_EQ(jobs_->count(), 0u);
}

TEST_F(AnswerTest, StatusPagesWithoutUrlInThatScenario) {
    startJobs(dir_ / "prepared", Scenario::StatusNoUrl);
    Reply accepted = postForm("abc");
    Reply page = get(locationOf(accepted));
    EXPECT_NE(page.body.find("<!-- STATUS: Queued -->"), std::string::npos);
    // In this scenario, status pages still show the stage but leave out the URL comment.
    EXPECT_EQ(page.body.find("<!-- URL:"), std::string::npos);
}

}  // namespace
}  // namespace keldra::service
