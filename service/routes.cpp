/*
 * Turns one parsed HTTP request into a Reply. classify maps the method, path and query to a Route,
 * checking lookup parameters and job ids first. answer then asks the active scenario, which can
 * replace any reply. Otherwise it reads or drains the body by its Content-Length and dispatches to
 * the lookup, upload, status or download handler. An upload creates a job and streams into a new
 * file, through the multipart form reader or, for a simulated build without a form, as it is; any
 * failure after the job exists discards it. Every reply carries a log note, and a reply with send
 * false is not written back.
 */
#include "service/routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "service/files.h"
#include "service/multipart.h"
#include "util/fd_io.h"

namespace keldra::service {
namespace {

// A query value that names one of a few allowed decimal values exactly.
std::optional<int> oneOf(std::string_view value, std::initializer_list<int> allowed) {
    // The text is compared with std::to_string of each candidate, so only the plain decimal
    // spelling matches: "3" gives 3, but "03", "+3" or " 3" give none.
    for (int candidate : allowed) {
        if (value == std::to_string(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The job id of a status or download query: exactly "job=<id>".
std::optional<std::string> jobIdOf(std::string_view query) {
    // Exactly one pair is allowed, so "job=a&job=a" or "job=a&x=1" is refused even when the id
    // passes isJobId. The id is checked here, before it reaches the job store.
    auto pairs = parseQuery(query);
    if (!pairs || pairs->size() != 1 || pairs->front().first != "job" ||
        !isJobId(pairs->front().second)) {
        return std::nullopt;
    }
    return pairs->front().second;
}

std::string lookupNote(const LookupQuery& lookup, std::string_view outcome) {
    // For example, kernel md5 m, module type 3, beta 0, no mod_md5 and outcome "miss" give "lookup
    // m 3-0 mod_md5=- miss".
    return "lookup " + lookup.key.kernelMd5 + " " + std::to_string(lookup.key.moduleType) + "-" +
           std::to_string(lookup.key.beta) +
           " mod_md5=" + (lookup.moduleMd5.empty() ? "-" : lookup.moduleMd5) + " " +
           std::string(outcome);
}

Reply noReply(std::string note) {
    // Used when the body could not be read to its end, so no answer goes back and only the note
    // reaches the log.
    Reply reply;
    reply.send = false;
    reply.note = std::move(note);
    return reply;
}

std::string bodyFailure(const BodyResult& result) {
    // Every caller here passes a status other than Complete, so the empty string after the switch
    // is not used in practice.
    switch (result.status) {
    case BodyStatus::PeerClosed:
        return "connection closed after " + std::to_string(result.bytes) + " body bytes";
    case BodyStatus::ReadFailed:
        return "body read failed or timed out after " + std::to_string(result.bytes) + " bytes";
    case BodyStatus::WriteFailed:
        return "body could not be stored";
    case BodyStatus::Complete:
        break;
    }
    return {};
}

// A 200 page without a status comment: the client ends the conversation
// and shows its text as the service's explanation.
Reply explanationReply(std::string_view text) {
    return pageReply(kStatusOk, 200, htmlDocument("<p>" + htmlEscape(text) + "</p>\n"));
}

// Refuses an upload whose form is wrong, with what is wrong on the page
// and in the log.
Reply refusedUpload(const std::string& problem) {
    Reply reply = badRequestReply(problem);
    reply.note = "upload refused: " + problem;
    return reply;
}

// Reads the form as it arrives, stopping at the end of the Content-Length
// or as soon as the form is refused or closed, and stores the package in
// `fd`. The client sends two more line ends after the form, which its
// Content-Length does not count: they are left unread for the connection's
// end to drain.
Reply readUploadForm(const RequestHead& head, BodyReader& body, const std::string& boundary,
                     const NewJob& job, int fd, ServiceContext& context) {
    // Dereferenced without a check because answerUpload refuses a request without Content-Length
    // before calling here.
    const uint64_t length = *head.contentLength;
    int storeError = 0;
    // The form reader hands each chunk of package bytes to this sink. A failed write keeps errno
    // in storeError, which later outranks every form outcome.
    UploadFormReader form(boundary, [&](std::string_view bytes) {
        if (!writeAll(fd, bytes)) {
            storeError = errno;
            return false;
        }
        return true;
    });
    uint64_t received = 0;
    char buffer[16384];
    // Reading stops once Content-Length bytes are in or the form leaves Running (Done or Failed),
    // so bytes past a finished form are not read here.
    while (received < length && form.state() == MultipartParser::State::Running) {
        // Each read asks for at most the buffer or what remains: with a length of 40000 and 32768
        // received, it asks for 7232.
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - received));
        long got = body.readSome(buffer, want);
        // A result of 0 means the peer closed and a negative one means the read failed or timed
        // out. The body is now out of step, so the job is dropped and nothing is sent.
        if (got <= 0) {
            context.jobs.discard(job.id);
            BodyResult cut;
            cut.status = got == 0 ? BodyStatus::PeerClosed : BodyStatus::ReadFailed;
            cut.bytes = received;
            return noReply("job " + job.id + " dropped: " + bodyFailure(cut));
        }
        received += static_cast<uint64_t>(got);
        form.feed(std::string_view(buffer, static_cast<size_t>(got)));
    }
    // The package is synced only when the form finished and every write succeeded, so a job is
    // never reported uploaded before its file reached the disk.
    if (storeError == 0 && form.state() == MultipartParser::State::Done && ::fsync(fd) != 0) {
        storeError = errno;
    }
    // A storage error wins over the form's own state. The rest of the body is drained so the
    // client reaches the explanation page.
    if (storeError != 0) {
        context.jobs.discard(job.id);
        body.copyTo(-1, length - received);
        Reply reply = explanationReply("The build service could not store the upload (" +
                                       std::string(std::strerror(storeError)) + ").");
        reply.note = "job " + job.id + " dropped: " + std::strerror(storeError);
        return reply;
    }
    switch (form.state()) {
    case MultipartParser::State::Failed: {
        context.jobs.discard(job.id);
        // The rest of the body is read, so the client can read the reply.
        BodyResult rest = body.copyTo(-1, length - received);
        // The byte count reported covers the whole body: 1000 bytes read by the loop plus 500
        // drained gives 1500.
        if (rest.status != BodyStatus::Complete) {
            rest.bytes += received;
            return noReply("upload refused (" + form.problem() + "), then " + bodyFailure(rest));
        }
        return refusedUpload(form.problem());
    }
    // Still Running after the loop means all Content-Length bytes were fed without the closing
    // delimiter appearing.
    case MultipartParser::State::Running:
        context.jobs.discard(job.id);
        return refusedUpload("The form is not complete within the Content-Length of " +
                             std::to_string(length) +
                             " bytes: its closing delimiter is missing, or the Content-Length "
                             "is smaller than the form.");
    case MultipartParser::State::Done:
        break;
    }
    // A finished form must end exactly at the Content-Length. With length 1000 and a form closing
    // after 998 bytes, the upload is refused.
    if (form.consumed() != length) {
        context.jobs.discard(job.id);
        return refusedUpload("The form ends after " + std::to_string(form.consumed()) +
                             " bytes, but the Content-Length says " + std::to_string(length) + ".");
    }
    // A form can close correctly and still carry a field problem; that refuses it too.
    if (std::string problem = form.problem(); !problem.empty()) {
        context.jobs.discard(job.id);
        return refusedUpload(problem);
    }
    const UploadForm& fields = form.form();
    // The job records the package size from the form, not the body length, which also counts the
    // multipart framing.
    context.jobs.uploaded(job.id, fields.packageBytes, fields);
    Reply reply = uploadAcceptedReply(job.id);
    reply.note = "job " + job.id + " created: package of " + std::to_string(fields.packageBytes) +
                 " bytes for " + fields.uname + ", module type " +
                 std::to_string(fields.versionMajor) + ", beta " + std::to_string(fields.beta);
    return reply;
}

// A simulated build's upload that is no form: stored as it is.
Reply storeUploadAsIs(const RequestHead& head, BodyReader& body, const NewJob& job, int fd,
                      ServiceContext& context) {
    // The body is copied straight into the job's file, exactly Content-Length bytes.
    BodyResult stored = body.copyTo(fd, *head.contentLength);
    // A failed fsync is turned into WriteFailed with its errno, so it takes the same path as a
    // failed write below.
    if (stored.status == BodyStatus::Complete && ::fsync(fd) != 0) {
        stored.status = BodyStatus::WriteFailed;
        stored.error = errno;
    }
    if (stored.status != BodyStatus::Complete) {
        context.jobs.discard(job.id);
        std::string note = "job " + job.id + " dropped: " + bodyFailure(stored);
        // Only a storage failure gets an explanation page. A closed or failed read leaves the
        // connection unusable, so only the log note remains.
        if (stored.status != BodyStatus::WriteFailed) {
            return noReply(note);
        }
        Reply reply = explanationReply("The build service could not store the upload (" +
                                       std::string(std::strerror(stored.error)) + ").");
        reply.note = note + ": " + std::strerror(stored.error);
        return reply;
    }
    // There are no parsed form fields for an upload stored as it is, hence nullopt.
    context.jobs.uploaded(job.id, stored.bytes, std::nullopt);
    Reply reply = uploadAcceptedReply(job.id);
    reply.note = "job " + job.id + " created, " + std::to_string(stored.bytes) + " bytes uploaded";
    return reply;
}

Reply answerUpload(const RequestHead& head, BodyReader& body, ServiceContext& context) {
    // Without a length the body cannot be delimited, so nothing is read.
    if (!head.contentLength) {
        return refusedUpload("An upload must state its Content-Length.");
    }
    // Checked before any job is created, so an oversized upload creates no job and its body is not
    // read here.
    if (*head.contentLength > context.maxUpload) {
        Reply reply = badRequestReply("The upload is larger than this service accepts (" +
                                      std::to_string(context.maxUpload) + " bytes).");
        reply.note = "upload of " + std::to_string(*head.contentLength) + " bytes refused";
        return reply;
    }
    const std::string* contentType = head.header("Content-Type");
    std::string problem;
    // formBoundary fills `problem` when the Content-Type is not a usable multipart form; a missing
    // header gets its own text just below.
    std::optional<std::string> boundary =
        contentType ? formBoundary(*contentType, problem) : std::nullopt;
    if (!contentType) {
        problem = "The upload must be a multipart/form-data form (it has no Content-Type).";
    }
    // Without a boundary, only a simulated build takes the upload as it is. Otherwise the body is
    // drained first so the client can read the refusal.
    if (!boundary && !context.jobs.simulated()) {
        BodyResult dropped = body.copyTo(-1, *head.contentLength);
        if (dropped.status != BodyStatus::Complete) {
            return noReply("upload refused (" + problem + "), then " + bodyFailure(dropped));
        }
        return refusedUpload(problem);
    }
    std::string error;
    // On failure `error` holds the reason; it goes only into the log note, while the client sees a
    // general explanation.
    std::optional<NewJob> job = context.jobs.create(error);
    if (!job) {
        body.copyTo(-1, *head.contentLength);
        Reply reply = explanationReply("The build service cannot take new build jobs now.");
        reply.note = error;
        return reply;
    }
    // O_EXCL makes the open fail on an existing file instead of overwriting it, and 0600 keeps the
    // package readable by the owner only. UniqueFd closes the file when this function returns.
    UniqueFd file(::open(job->uploadPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) {
        int openError = errno;
        context.jobs.discard(job->id);
        body.copyTo(-1, *head.contentLength);
        Reply reply = explanationReply("The build service could not store the upload.");
        reply.note = "job " + job->id + ": " + describeError(job->uploadPath, openError);
        return reply;
    }
    // A boundary selects the form path even for a simulated build.
    if (boundary) {
        return readUploadForm(head, body, *boundary, *job, file.get(), context);
    }
    return storeUploadAsIs(head, body, *job, file.get(), context);
}

Reply answerLookup(const Route& route, ServiceContext& context) {
    // An invalid lookup gets a 400 page whose text is the parameter problem found by classify.
    if (!route.valid) {
        Reply reply = badRequestReply(route.problem);
        reply.note = "lookup refused: " + route.problem;
        return reply;
    }
    CacheLookup found = context.cache.find(route.lookup.key);
    // A miss is still a 200 page. A cache error is added only to the log note, not shown to the
    // client.
    if (!found.module) {
        Reply reply = lookupMissReply();
        reply.note =
            lookupNote(route.lookup, found.error.empty() ? "miss" : "miss (" + found.error + ")");
        return reply;
    }
    Reply reply;
    reply.status = 200;
    // The header's size and fileBytes come from the same value, so the announced length matches
    // the bytes sent from the moved descriptor.
    reply.head = attachmentHead(found.module->name, found.module->size);
    reply.fileBytes = found.module->size;
    reply.file = std::move(found.module->fd);
    reply.note = lookupNote(route.lookup, "hit " + found.module->name);
    return reply;
}

Reply answerStatus(const Route& route, ServiceContext& context) {
    if (!route.valid) {
        // A malformed id gets the same page as an unknown one, but no log note.
        return notFoundReply("No such build job.");
    }
    JobStatus status = context.jobs.status(route.jobId);
    if (!status.found) {
        Reply reply = notFoundReply("No such build job.");
        reply.note = "job " + route.jobId + " unknown";
        return reply;
    }
    Reply reply;
    // Done redirects to the download page and Failed shows the failure page. Every other stage
    // gets the progress page, whose URL line the scenario can suppress.
    switch (status.stage) {
    case JobStage::Done:
        reply = redirectReply("/download.php?job=" + route.jobId);
        break;
    case JobStage::Failed:
        reply = pageReply(kStatusOk, 200, failurePage(status.failure, status.failureDetail));
        break;
    default:
        reply = pageReply(kStatusOk, 200,
                          statusPage(route.jobId, status, statusPagesCarryUrl(context.scenario)));
        break;
    }
    // The note uses fixed words for the two final stages and the job's own progress text
    // otherwise.
    reply.note = "job " + route.jobId + " " +
                 (status.stage == JobStage::Done     ? std::string("Complete")
                  : status.stage == JobStage::Failed ? std::string("Failed")
                                                     : status.text);
    if (status.stage == JobStage::Failed) {
        reply.note += ": " + status.failure;
    }
    return reply;
}

Reply answerDownload(const Route& route, ServiceContext& context) {
    if (!route.valid) {
        return notFoundReply("No such build job.");
    }
    // found false covers both an unknown job and one with no module ready; both get the same 404.
    JobDownload download = context.jobs.takeDownload(route.jobId);
    if (!download.found) {
        Reply reply = notFoundReply("No module is ready for this build job.");
        reply.note = "job " + route.jobId + " has no module to download";
        return reply;
    }
    Reply reply;
    reply.status = 200;
    reply.head = attachmentHead(download.name, download.size);
    reply.fileBytes = download.size;
    reply.file = std::move(download.fd);
    reply.note = "job " + route.jobId + " downloaded " + download.name;
    return reply;
}

}  // namespace

std::optional<LookupQuery> parseLookupQuery(std::string_view query, std::string& problem) {
    // A query that does not split into pairs is refused as a whole before any key is checked.
    auto pairs = parseQuery(query);
    if (!pairs) {
        problem = "The lookup parameters are malformed.";
        return std::nullopt;
    }
    LookupQuery lookup;
    bool haveType = false;
    bool haveBeta = false;
    // A repeated key keeps its last value: "md5=a…&md5=b…" looks up b.
    for (const auto& [key, value] : *pairs) {
        if (key == "md5") {
            if (!isFingerprint(value)) {
                problem = "md5 must be 32 lower-case hexadecimal digits.";
                return std::nullopt;
            }
            lookup.key.kernelMd5 = value;
        } else if (key == "cmajor") {
            // cmajor accepts only the two module-type constants, spelled exactly as oneOf
            // requires.
            auto type = oneOf(value, {kModuleTypeBackupdriver, kModuleTypeLumo});
            if (!type) {
                problem = "cmajor must be 3 or 4.";
                return std::nullopt;
            }
            lookup.key.moduleType = *type;
            haveType = true;
        } else if (key == "beta") {
            auto beta = oneOf(value, {0, 1});
            if (!beta) {
                problem = "beta must be 0 or 1.";
                return std::nullopt;
            }
            lookup.key.beta = *beta;
            haveBeta = true;
        } else if (key == "mod_md5") {
            if (!isFingerprint(value)) {
                problem = "mod_md5 must be 32 lower-case hexadecimal digits.";
                return std::nullopt;
            }
            lookup.moduleMd5 = value;
        } else if (key == "go" || key == "nd" || key == "gen") {
            if (value != "1") {
                // The message names the flag, for example "nd must be 1.".
                problem = key + " must be 1.";
                return std::nullopt;
            }
        } else {
            problem = "Unknown lookup parameter.";
            return std::nullopt;
        }
    }
    // md5 counts as present when kernelMd5 was set, which happens only after it passed
    // isFingerprint. cmajor and beta need their own flags, while mod_md5 stays optional.
    if (lookup.key.kernelMd5.empty() || !haveType || !haveBeta) {
        problem = "A lookup needs md5, cmajor and beta.";
        return std::nullopt;
    }
    return lookup;
}

Route classify(const RequestHead& head) {
    Route route;
    // Paths are compared whole, so "/index.php/" or "/Index.php" falls through to Other.
    RequestTarget target = splitTarget(head.target);
    const bool get = head.method == "GET";
    if (get && target.path == "/index.php") {
        route.kind = RequestKind::Index;
        route.valid = true;
    } else if (get && target.path == "/cache-module.php") {
        route.kind = RequestKind::Lookup;
        // parseLookupQuery writes its reason straight into route.problem, so an invalid lookup
        // keeps its kind together with the reason.
        if (auto lookup = parseLookupQuery(target.query, route.problem)) {
            route.lookup = std::move(*lookup);
            route.valid = true;
        }
    } else if (head.method == "POST" && target.path == "/process.php") {
        route.kind = RequestKind::Upload;
        route.valid = true;
    } else if (get && (target.path == "/status.php" || target.path == "/download.php")) {
        route.kind = target.path == "/status.php" ? RequestKind::Status : RequestKind::Download;
        if (auto id = jobIdOf(target.query)) {
            route.jobId = *id;
            route.valid = true;
        } else {
            route.problem = "malformed job id";
        }
    } else {
        // Any other method or path becomes Other and is answered with 404.
        route.problem = "no such page";
    }
    return route;
}

std::string statusPage(const std::string& jobId, const JobStatus& status, bool withUrl) {
    std::string content;
    // The comment lines come first, one field each, in a fixed order. The paragraph after them
    // repeats the values with the text escaped.
    content += "<!-- STATUS: " + status.text + " -->\n";
    content += "<!-- PERCENT: " + std::to_string(status.percent) + " -->\n";
    content += "<!-- AVGTIME: " + std::to_string(status.averageSeconds) + " -->\n";
    if (withUrl) {
        // The URL line points the client back at this same status page.
        content += "<!-- URL: /status.php?job=" + jobId + " -->\n";
    }
    content += "<h1>Build job " + jobId + "</h1>\n";
    content += "<p>" + htmlEscape(status.text) + ": " + std::to_string(status.percent) +
               "% done. A build takes about " + std::to_string(status.averageSeconds) +
               " seconds.</p>\n";
    return htmlDocument(content);
}

std::string failurePage(const std::string& failure, const std::string& detail) {
    std::string content = "<h1>The module build failed</h1>\n<p>" + htmlEscape(failure) + "</p>\n";
    if (!detail.empty()) {
        content +=
            "<pre>\n" + htmlEscape(detail) + (detail.ends_with('\n') ? "" : "\n") + "</pre>\n";
    }
    return htmlDocument(content);
}

Reply indexReply() {
    return pageReply(kStatusOk, 200,
                     htmlDocument("<h1>Keldra kernel module build service</h1>\n"
                                  "<p>The build service is running.</p>\n"));
}

Reply lookupMissReply() {
    return pageReply(kStatusOk, 200,
                     htmlDocument("<p>No pre-built module exists for this kernel.</p>\n"));
}

Reply uploadAcceptedReply(const std::string& jobId) {
    // A successful upload redirects to the new job's status page.
    return redirectReply("/status.php?job=" + jobId);
}

Reply answer(const RequestHead& head, BodyReader& body, ServiceContext& context) {
    Route route = classify(head);
    const uint64_t bodyLength = head.contentLength.value_or(0);
    Reply reply;
    // A scenario fault replaces the reply for any kind, uploads included, so no job is created.
    // The body is drained only when it is within maxUpload.
    if (auto fault = scenarioReply(context.scenario, route.kind)) {
        if (bodyLength <= context.maxUpload) {
            body.copyTo(-1, bodyLength);
        }
        if (route.kind == RequestKind::Download && route.valid) {
            context.jobs.takeDownload(route.jobId);  // the job ends as a download would end it
        }
        reply = std::move(*fault);
        reply.note = "scenario " + std::string(scenarioName(context.scenario));
    } else if (route.kind == RequestKind::Upload) {
        reply = answerUpload(head, body, context);
    } else if (bodyLength > context.maxUpload) {
        reply = badRequestReply("The request body is too large.");
    } else if (BodyResult dropped = body.copyTo(-1, bodyLength);
               dropped.status != BodyStatus::Complete) {
        reply = noReply(bodyFailure(dropped));
    } else {
        switch (route.kind) {
        case RequestKind::Index:
            reply = indexReply();
            break;
        case RequestKind::Lookup:
            reply = answerLookup(route, context);
            break;
        case RequestKind::Status:
            reply = answerStatus(route, context);
            break;
        case RequestKind::Download:
            reply = answerDownload(route, context);
            break;
        // Uploads were answered above; the case is listed so every kind has a branch.
        case RequestKind::Upload:
        case RequestKind::Other:
            reply = notFoundReply("There is no such page on this service.");
            break;
        }
    }
    // Every reply takes its close-alert setting from the scenario, faulted or not.
    reply.closeAlert = sendsCloseAlert(context.scenario);
    return reply;
}

Reply answerMalformed(std::string_view problem, const ServiceContext& context) {
    Reply reply;
    // The scenario is asked as for an Other request, so only faults that apply to every kind
    // replace the 400. The note keeps the parse problem either way.
    if (auto fault = scenarioReply(context.scenario, RequestKind::Other)) {
        reply = std::move(*fault);
    } else {
        reply = badRequestReply("The request could not be understood.");
    }
    reply.note = "bad request: " + std::string(problem);
    reply.closeAlert = sendsCloseAlert(context.scenario);
    return reply;
}

}  // namespace keldra::service
