// What the service answers: the connection test page, the pre-built module
// lookup, the upload that starts a build job, the job's status pages and its
// download. Each request is classified first (with every parameter checked
// before it can reach a path), then answered with exact bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/build_jobs.h"
#include "service/http_request.h"
#include "service/module_cache.h"
#include "service/reply.h"
#include "service/scenarios.h"

namespace keldra::service {

inline constexpr uint64_t kDefaultMaxUpload = 512ull * 1024 * 1024;

// The parameters of a lookup.
struct LookupQuery {
    CacheKey key;
    std::string moduleMd5;  // empty when not sent; logged, not part of the key
};

// A request, understood.
struct Route {
    RequestKind kind = RequestKind::Other;
    bool valid = false;   // the parameters passed their checks
    std::string problem;  // why not, for the error page and the log
    LookupQuery lookup;   // Lookup
    std::string jobId;    // Status, Download
};

// Classifies a parsed request by method, path and query. Lookups take their
// parameters in any order: md5 (32 lower-case hex digits), cmajor (3 or 4),
// beta (0 or 1), optional mod_md5 (32 lower-case hex digits) and the flags
// go, nd and gen, which must be 1 when present; any other parameter or value
// makes the lookup invalid. Status and download requests need job=<id>.
Route classify(const RequestHead& head);

// The parameters of a lookup query; none, with `problem` saying what is
// wrong, when they do not pass.
std::optional<LookupQuery> parseLookupQuery(std::string_view query, std::string& problem);

// The status page of an unfinished job: its progress text, percentage and
// the usual build time as comments the client reads, then the same for
// people.
std::string statusPage(const std::string& jobId, const JobStatus& status, bool withUrl);
// The final page of a failed job.
std::string failurePage(const std::string& failure, const std::string& detail);

// The pages and replies of the normal conversation.
Reply indexReply();
Reply lookupMissReply();
Reply uploadAcceptedReply(const std::string& jobId);

// What the routes work with; shared by all connections.
struct ServiceContext {
    ModuleCache& cache;
    BuildJobs& jobs;
    Scenario scenario = Scenario::None;
    uint64_t maxUpload = kDefaultMaxUpload;
};

// Answers one request whose head has been read. The body (by its
// Content-Length) is read from `body` first: an upload's form is checked as
// it arrives and its package stored (a simulated build's upload that is no
// multipart form is stored as it is); other bodies are dropped. A reply
// with `send` false means the connection broke.
Reply answer(const RequestHead& head, BodyReader& body, ServiceContext& context);

// The answer to a request whose head could not be parsed.
Reply answerMalformed(std::string_view problem, const ServiceContext& context);

}  // namespace keldra::service
