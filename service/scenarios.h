// Fault scenarios: with --scenario NAME the service answers in one
// deliberately wrong way so that the client's handling of that fault can be
// tested against a real service. The faulty replies are written here as raw
// bytes, on purpose; in every other respect the service works normally.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "service/reply.h"

namespace keldra::service {

enum class Scenario {
    None,
    WrongProtocol,         // every status line "HTTP/1.0 200 OK"
    UnknownStatus,         // every status line "HTTP/1.1 200 Okay"
    BadRequest,            // every request gets 400 Bad Request
    NotFoundMid,           // status pages get 404 Not Found
    LocationLast,          // every reply a 302 whose Location is the last header line
    RedirectLookup,        // lookups get a 302 to /index.php
    AttachmentNoName,      // attachment without filename=
    AttachmentNoSize,      // attachment without Content-Length
    AttachmentZeroSize,    // attachment with Content-Length: 0
    AttachmentPathName,    // filename=../../../etc/keldra-evil.ko
    AttachmentQuotedName,  // filename="quoted.ko"
    ShortBody,             // Content-Length 8192, 1000 bytes sent
    ReplyAtLimit,          // attachment reply of exactly 52,428,800 bytes
    OversizeReply,         // one byte more
    StatusNoUrl,           // status pages without their URL comment
    NoCloseAlert,          // connections closed without a TLS close alert
    StallReply,            // the request is taken, then not a byte of reply
    TrickleReply,          // ten bytes of the reply, one a second, then silence
    CutMidReply,           // half an attachment, then the connection closed without alert
    GarbageReply,          // 64 KiB of binary noise in place of a reply
};

// The pace of the trickling scenario.
inline constexpr int kTrickleBytes = 10;
inline constexpr int kTrickleMilliseconds = 1000;
// The size of the noise that the garbage scenario sends.
inline constexpr size_t kGarbageBytes = 65536;

// The largest reply the client accepts, head included.
inline constexpr uint64_t kClientReplyLimit = 52428800;

// The module that scenarios send: a recognisable text repeated to a few KiB.
inline constexpr std::string_view kScenarioModuleLine = "keldra scenario module\n";
inline constexpr int kScenarioModuleRepeats = 200;
std::string scenarioModuleBytes();

std::optional<Scenario> scenarioByName(std::string_view name);
std::string_view scenarioName(Scenario scenario);
// One line for --help.
std::string_view scenarioSummary(Scenario scenario);
// Every scenario but None, in a fixed order.
std::vector<Scenario> allScenarios();

// The scenario's reply to a request of `kind`, when it replaces the normal
// one; none when the request is answered normally.
std::optional<Reply> scenarioReply(Scenario scenario, RequestKind kind);

// Scenarios that answer downloads with their own module: their build jobs
// end done without prepared results.
bool suppliesModule(Scenario scenario);
// False when status pages leave out the "<!-- URL: " line.
bool statusPagesCarryUrl(Scenario scenario);
// False when connections end without a TLS close alert.
bool sendsCloseAlert(Scenario scenario);

}  // namespace keldra::service
