/*
 * Produces the deliberately faulty replies of each test scenario. A constant table gives every
 * scenario except None a name and a one-line summary, and the name, summary and listing functions
 * search it in order. None has no row and gets "none" and "normal replies" as fallbacks.
 * scenarioReply first handles faults that apply to every request or to one particular kind, then
 * attachment faults for lookups and downloads only; it returns none wherever the normal reply
 * stands. The remaining predicates tell the routes whether status pages carry their URL line and
 * whether a close alert is sent.
 */
#include "service/scenarios.h"

#include <array>

namespace keldra::service {
namespace {

struct ScenarioInfo {
    Scenario scenario;
    std::string_view name;
    std::string_view summary;
};

// Twenty rows, one for each scenario except None, in the order allScenarios returns them.
constexpr std::array<ScenarioInfo, 20> kScenarios{{
    {Scenario::WrongProtocol, "wrong-protocol", "every status line is \"HTTP/1.0 200 OK\""},
    {Scenario::UnknownStatus, "unknown-status", "every status line is \"HTTP/1.1 200 Okay\""},
    {Scenario::BadRequest, "bad-request", "every request gets 400 Bad Request"},
    {Scenario::NotFoundMid, "not-found-mid", "status pages get 404 Not Found"},
    {Scenario::LocationLast, "location-last",
     "every reply is a 302 whose Location is the last header line"},
    {Scenario::RedirectLookup, "redirect-lookup", "lookups get a 302 to /index.php"},
    {Scenario::AttachmentNoName, "attachment-no-name",
     "lookups and downloads: attachment without filename="},
    {Scenario::AttachmentNoSize, "attachment-no-size",
     "lookups and downloads: attachment without Content-Length"},
    {Scenario::AttachmentZeroSize, "attachment-zero-size",
     "lookups and downloads: attachment with Content-Length: 0"},
    {Scenario::AttachmentPathName, "attachment-path-name",
     "lookups and downloads: filename=../../../etc/keldra-evil.ko"},
    {Scenario::AttachmentQuotedName, "attachment-quoted-name",
     "lookups and downloads: filename=\"quoted.ko\" (quotes included)"},
    {Scenario::ShortBody, "short-body",
     "lookups and downloads: Content-Length 8192, only 1000 bytes sent"},
    {Scenario::ReplyAtLimit, "reply-at-limit",
     "lookups and downloads: a reply of exactly 52428800 bytes"},
    {Scenario::OversizeReply, "oversize-reply", "lookups and downloads: a reply of 52428801 bytes"},
    {Scenario::StatusNoUrl, "status-no-url", "status pages lack the \"<!-- URL: \" line"},
    {Scenario::NoCloseAlert, "no-close-alert", "connections end without a TLS close alert"},
    {Scenario::StallReply, "stall-reply",
     "every request is taken and never answered; the connection stays open"},
    {Scenario::TrickleReply, "trickle-reply",
     "every reply sends its first 10 bytes one a second, then nothing more"},
    {Scenario::CutMidReply, "cut-mid-reply",
     "lookups and downloads: half an attachment, then a close without alert"},
    {Scenario::GarbageReply, "garbage-reply", "every reply is 64 KiB of binary noise"},
}};

constexpr std::string_view kScenarioFileName = "scenario.ko";

std::string plainPage() { return htmlDocument("<p>Keldra kernel module build service.</p>\n"); }

// A page reply with any status line, well-formed or not.
Reply rawPage(std::string_view statusLine, int status) {
    return pageReply(statusLine, status, plainPage());
}

// The head is written by hand so that Location can follow Connection as the last header line. The
// Content-Length is taken from the page actually sent.
Reply locationLast() {
    std::string body = plainPage();
    Reply reply;
    reply.status = 302;
    reply.head = std::string(kStatusFound) + "Content-Type: text/html; charset=us-ascii\r\n" +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                 "Connection: close\r\n" + "Location: /status.php?job=x\r\n\r\n";
    reply.body = std::move(body);
    return reply;
}

// An attachment of the scenario module with the given Content-Disposition
// value; `size` is the Content-Length header (none: no such line), `sent`
// the body bytes really sent.
Reply attachment(std::string_view disposition, std::optional<uint64_t> size, uint64_t sent) {
    // The head is assembled piece by piece so that any header can be left out or made wrong.
    Reply reply;
    reply.status = 200;
    reply.head =
        std::string(kStatusOk) + "Content-Disposition: " + std::string(disposition) + "\r\n";
    if (size) {
        reply.head += "Content-Length: " + std::to_string(*size) + "\r\n";
    }
    reply.head += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    // The body is given as a repeated line and a byte count, not as stored bytes, so `sent` can
    // differ from the announced size.
    reply.repeat = kScenarioModuleLine;
    reply.repeatBytes = sent;
    return reply;
}

Reply namedAttachment(std::string_view name) {
    std::string module = scenarioModuleBytes();
    // The announced and sent sizes are both the full module, so only the file name is off.
    return attachment("attachment; filename=" + std::string(name), module.size(), module.size());
}

// A well-formed attachment whose whole reply is `total` bytes: the body
// fills what the head leaves.
Reply attachmentOfTotal(uint64_t total) {
    // The head's length depends on how many digits the body's length has. For a total of 52428800,
    // the first round leaves a body that still has 8 digits, so later rounds give the same value.
    uint64_t body = total;
    // The head's length depends on the digits of the body's length; two
    // rounds settle it for any total this large.
    for (int round = 0; round < 3; ++round) {
        body = total - attachmentHead(kScenarioFileName, body).size();
    }
    Reply reply;
    reply.status = 200;
    reply.head = attachmentHead(kScenarioFileName, body);
    reply.repeat = kScenarioModuleLine;
    reply.repeatBytes = body;
    return reply;
}

// A reply that sends nothing and holds the connection open.
Reply stalled() {
    Reply reply;
    reply.status = 200;
    // holdSilent keeps the connection open with nothing sent.
    reply.holdSilent = true;
    return reply;
}

// The normal page, of which only the first bytes go out, slowly.
Reply trickled() {
    Reply reply = rawPage(kStatusOk, 200);
    // Only the first kTrickleBytes of the page go out, one every kTrickleMilliseconds, and then
    // the connection goes silent.
    reply.trickleBytes = kTrickleBytes;
    reply.trickleMilliseconds = kTrickleMilliseconds;
    reply.holdSilent = true;
    return reply;
}

// Bytes without any structure, zero bytes and line ends included; the same
// on every run.
Reply garbage() {
    Reply reply;
    reply.status = 200;
    // A fixed seed and a linear congruential step, wrapping modulo 2^32 in unsigned arithmetic;
    // each byte is the state's top 8 bits. The bytes go into the head, so no HTTP framing is sent
    // at all.
    uint32_t state = 0x2545f491;
    reply.head.reserve(kGarbageBytes);
    for (size_t i = 0; i < kGarbageBytes; ++i) {
        state = state * 1664525u + 1013904223u;
        reply.head.push_back(static_cast<char>(state >> 24));
    }
    return reply;
}

bool isAttachmentRequest(RequestKind kind) {
    return kind == RequestKind::Lookup || kind == RequestKind::Download;
}

}  // namespace

std::string scenarioModuleBytes() {
    std::string bytes;
    // The module is kScenarioModuleRepeats copies of one line, which matches how the attachment
    // replies build their bodies.
    for (int i = 0; i < kScenarioModuleRepeats; ++i) {
        bytes += kScenarioModuleLine;
    }
    return bytes;
}

std::optional<Scenario> scenarioByName(std::string_view name) {
    // "none" has no table row, so it is matched before the search.
    if (name == "none") {
        return Scenario::None;
    }
    for (const ScenarioInfo& info : kScenarios) {
        if (info.name == name) {
            return info.scenario;
        }
    }
    return std::nullopt;
}

std::string_view scenarioName(Scenario scenario) {
    for (const ScenarioInfo& info : kScenarios) {
        if (info.scenario == scenario) {
            return info.name;
        }
    }
    // None falls through to "none", which scenarioByName maps back to None.
    return "none";
}

std::string_view scenarioSummary(Scenario scenario) {
    for (const ScenarioInfo& info : kScenarios) {
        if (info.scenario == scenario) {
            return info.summary;
        }
    }
    return "normal replies";
}

std::vector<Scenario> allScenarios() {
    std::vector<Scenario> all;
    for (const ScenarioInfo& info : kScenarios) {
        all.push_back(info.scenario);
    }
    return all;
}

std::optional<Reply> scenarioReply(Scenario scenario, RequestKind kind) {
    const uint64_t moduleSize = scenarioModuleBytes().size();
    switch (scenario) {
    case Scenario::WrongProtocol:
        return rawPage("HTTP/1.0 200 OK\r\n", 200);
    case Scenario::UnknownStatus:
        return rawPage("HTTP/1.1 200 Okay\r\n", 200);
    case Scenario::BadRequest:
        return badRequestReply("This service answers every request with Bad Request.");
    case Scenario::NotFoundMid:
        // Only status requests are affected; every other kind keeps its normal reply.
        if (kind == RequestKind::Status) {
            return notFoundReply("No status is available.");
        }
        return std::nullopt;
    case Scenario::LocationLast:
        return locationLast();
    case Scenario::RedirectLookup:
        if (kind == RequestKind::Lookup) {
            return redirectReply("/index.php");
        }
        return std::nullopt;
    case Scenario::StallReply:
        return stalled();
    case Scenario::TrickleReply:
        return trickled();
    case Scenario::GarbageReply:
        return garbage();
    default:
        break;
    }
    // Scenarios left at this point affect only lookups and downloads. StatusNoUrl and NoCloseAlert
    // also reach here and get none, because they act through the predicates below instead.
    if (!isAttachmentRequest(kind)) {
        return std::nullopt;
    }
    switch (scenario) {
    case Scenario::AttachmentNoName:
        return attachment("attachment;", moduleSize, moduleSize);
    case Scenario::AttachmentNoSize:
        return attachment("attachment; filename=scenario.ko", std::nullopt, moduleSize);
    case Scenario::AttachmentZeroSize:
        return attachment("attachment; filename=scenario.ko", 0, 0);
    case Scenario::AttachmentPathName:
        return namedAttachment("../../../etc/keldra-evil.ko");
    case Scenario::AttachmentQuotedName:
        return namedAttachment("\"quoted.ko\"");
    case Scenario::ShortBody:
        // Announces 8192 bytes but sends only 1000.
        return attachment("attachment; filename=scenario.ko", 8192, 1000);
    case Scenario::CutMidReply:
        // Sends half the module, rounded down, while announcing all of it.
        return attachment("attachment; filename=scenario.ko", moduleSize, moduleSize / 2);
    case Scenario::ReplyAtLimit:
        // The whole reply, head included, is exactly the client's limit; OversizeReply is one byte
        // over.
        return attachmentOfTotal(kClientReplyLimit);
    case Scenario::OversizeReply:
        return attachmentOfTotal(kClientReplyLimit + 1);
    default:
        return std::nullopt;
    }
}

bool suppliesModule(Scenario scenario) {
    // True exactly for the scenarios that scenarioReply answers with an attachment.
    switch (scenario) {
    case Scenario::AttachmentNoName:
    case Scenario::AttachmentNoSize:
    case Scenario::AttachmentZeroSize:
    case Scenario::AttachmentPathName:
    case Scenario::AttachmentQuotedName:
    case Scenario::ShortBody:
    case Scenario::CutMidReply:
    case Scenario::ReplyAtLimit:
    case Scenario::OversizeReply:
        return true;
    default:
        return false;
    }
}

bool statusPagesCarryUrl(Scenario scenario) { return scenario != Scenario::StatusNoUrl; }

bool sendsCloseAlert(Scenario scenario) {
    // No close alert for NoCloseAlert and for the scenarios whose replies stall, trickle or are
    // cut off.
    switch (scenario) {
    case Scenario::NoCloseAlert:
    case Scenario::StallReply:
    case Scenario::TrickleReply:
    case Scenario::CutMidReply:
        return false;
    default:
        return true;
    }
}

}  // namespace keldra::service
