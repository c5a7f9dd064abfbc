// Fault scenarios: each one's key bytes, and which requests it touches.
#include "service/scenarios.h"

#include <gtest/gtest.h>

namespace keldra::service {
namespace {

// Finds a header by searching for CRLF, the name and ": ", so only lines after the status line can
// match and the match is case-sensitive. It returns "(none)" when the header is absent, and the
// tests use that text as the expected value for a missing header.
std::string headerValue(const std::string& head, const std::string& name) {
    size_t start = head.find("\r\n" + name + ": ");
    if (start == std::string::npos) {
        return "(none)";
    }
    // Skips the leading CRLF and the ": " after the name, two bytes each; for "Content-Length" (14
    // bytes) the value starts 18 bytes past the match.
    start += name.size() + 4;
    // If no CRLF follows the value, find gives npos and substr takes the rest of the head.
    return head.substr(start, head.find("\r\n", start) - start);
}

TEST(Scenarios, NamesRoundTrip) {
    // The scenario list is fixed at twenty entries, so adding or removing a scenario must change
    // this count.
    EXPECT_EQ(allScenarios().size(), 20u);
    for (Scenario scenario : allScenarios()) {
        std::string name(scenarioName(scenario));
        SCOPED_TRACE(name);
        // Each listed scenario's name must map back to that same scenario, and each must have a
        // non-empty summary.
        EXPECT_EQ(scenarioByName(name), scenario);
        EXPECT_FALSE(scenarioSummary(scenario).empty());
    }
    // "none" is a valid name and gives the no-fault scenario rather than an empty result.
    EXPECT_EQ(scenarioByName("none"), Scenario::None);
    // A near-miss spelling and the empty string both give no scenario instead of a fallback.
    EXPECT_FALSE(scenarioByName("Wrong-Protocol").has_value());
    EXPECT_FALSE(scenarioByName("").has_value());
}

TEST(Scenarios, StatusLineFaultsTouchEveryReply) {
    const std::pair<Scenario, std::string> cases[] = {
        {Scenario::WrongProtocol, "HTTP/1.0 200 OK\r\n"},
        {Scenario::UnknownStatus, "HTTP/1.1 200 Okay\r\n"},
        {Scenario::BadRequest, "HTTP/1.1 400 Bad Request\r\n"},
    };
    // Status-line faults replace the reply for every request kind, Other included.
    for (const auto& [scenario, statusLine] : cases) {
        for (RequestKind kind : {RequestKind::Index, RequestKind::Lookup, RequestKind::Upload,
                                 RequestKind::Status, RequestKind::Download, RequestKind::Other}) {
            SCOPED_TRACE(std::string(scenarioName(scenario)) + " " +
                         std::to_string(static_cast<int>(kind)));
            auto reply = scenarioReply(scenario, kind);
            ASSERT_TRUE(reply.has_value());
            EXPECT_TRUE(reply->head.starts_with(statusLine)) << reply->head;
            // Even a faulty status line comes with a Content-Length that matches the body actually
            // sent.
            EXPECT_EQ(headerValue(reply->head, "Content-Length"),
                      std::to_string(reply->body.size()));
            // The replacement body must not carry the marker used for status pages.
            EXPECT_EQ(reply->body.find("<!-- STATUS:"), std::string::npos);
        }
    }
}

TEST(Scenarios, ForwardFaults) {
    auto last = scenarioReply(Scenario::LocationLast, RequestKind::Index);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->head.starts_with("HTTP/1.1 302 Found\r\n"));
    // LocationLast puts the Location header last, so the head ends with it and the blank line.
    EXPECT_TRUE(last->head.ends_with("\r\nLocation: /status.php?job=x\r\n\r\n")) << last->head;
    // LocationLast also answers lookups, not only the index page.
    EXPECT_TRUE(scenarioReply(Scenario::LocationLast, RequestKind::Lookup).has_value());

    auto lookup = scenarioReply(Scenario::RedirectLookup, RequestKind::Lookup);
    ASSERT_TRUE(lookup.has_value());
    // Here Location is the first header after the status line.
    EXPECT_TRUE(lookup->head.starts_with("HTTP/1.1 302 Found\r\nLocation: /index.php\r\n"));
    // RedirectLookup answers lookups only, so the index page is left to the normal handler.
    EXPECT_FALSE(scenarioReply(Scenario::RedirectLookup, RequestKind::Index).has_value());

    auto status = scenarioReply(Scenario::NotFoundMid, RequestKind::Status);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->head.starts_with("HTTP/1.1 404 Not Found\r\n"));
    // NotFoundMid answers only the status request; lookups and downloads go through normally.
    EXPECT_FALSE(scenarioReply(Scenario::NotFoundMid, RequestKind::Lookup).has_value());
    EXPECT_FALSE(scenarioReply(Scenario::NotFoundMid, RequestKind::Download).has_value());
}

TEST(Scenarios, AttachmentFaults) {
    const uint64_t module = scenarioModuleBytes().size();
    struct Case {
        Scenario scenario;
        std::string disposition;  // the Content-Disposition value
        std::string length;       // the Content-Length value, "(none)" when absent
        uint64_t bodyBytes;       // bytes really sent after the head
    };
    // Each case sets its own disposition value, declared length and bytes actually sent. ShortBody
    // promises 8192 bytes but sends only 1000.
    const Case cases[] = {
        {Scenario::AttachmentNoName, "attachment;", std::to_string(module), module},
        {Scenario::AttachmentNoSize, "attachment; filename=scenario.ko", "(none)", module},
        {Scenario::AttachmentZeroSize, "attachment; filename=scenario.ko", "0", 0},
        {Scenario::AttachmentPathName, "attachment; filename=../../../etc/keldra-evil.ko",
         std::to_string(module), module},
        {Scenario::AttachmentQuotedName, "attachment; filename=\"quoted.ko\"",
         std::to_string(module), module},
        {Scenario::ShortBody, "attachment; filename=scenario.ko", "8192", 1000},
    };
    for (const Case& c : cases) {
        for (RequestKind kind : {RequestKind::Lookup, RequestKind::Download}) {
            SCOPED_TRACE(std::string(scenarioName(c.scenario)));
            auto reply = scenarioReply(c.scenario, kind);
            ASSERT_TRUE(reply.has_value());
            EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200 OK\r\nContent-Disposition: "));
            EXPECT_EQ(headerValue(reply->head, "Content-Disposition"), c.disposition);
            EXPECT_EQ(headerValue(reply->head, "Content-Length"), c.length);
            // The bytes sent are measured as the reply's total size less its head.
            EXPECT_EQ(reply->size() - reply->head.size(), c.bodyBytes);
            // The client needs another header line after the disposition.
            EXPECT_NE(reply->head.find(c.disposition + "\r\nContent-"), std::string::npos);
            // The module body is built from one line repeated.
            EXPECT_EQ(reply->repeat, kScenarioModuleLine);
        }
        // Pages and uploads are untouched.
        EXPECT_FALSE(scenarioReply(c.scenario, RequestKind::Index).has_value());
        EXPECT_FALSE(scenarioReply(c.scenario, RequestKind::Status).has_value());
        EXPECT_FALSE(scenarioReply(c.scenario, RequestKind::Upload).has_value());
        EXPECT_TRUE(suppliesModule(c.scenario));
    }
    // The module is exactly kScenarioModuleRepeats copies of kScenarioModuleLine, with nothing
    // left over.
    EXPECT_EQ(module, kScenarioModuleLine.size() * kScenarioModuleRepeats);
}

TEST(Scenarios, RepliesAroundTheClientsLimit) {
    // One reply lands exactly on the limit and the other is one byte over it.
    const std::pair<Scenario, uint64_t> cases[] = {
        {Scenario::ReplyAtLimit, 52428800},
        {Scenario::OversizeReply, 52428801},
    };
    for (const auto& [scenario, total] : cases) {
        SCOPED_TRACE(total);
        auto reply = scenarioReply(scenario, RequestKind::Lookup);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->size(), total);
        // The head's own length is subtracted, so the whole excess lies in the body that
        // Content-Length announces.
        EXPECT_EQ(headerValue(reply->head, "Content-Length"),
                  std::to_string(total - reply->head.size()));
        EXPECT_EQ(headerValue(reply->head, "Content-Disposition"),
                  "attachment; filename=scenario.ko");
    }
}

TEST(Scenarios, FlagsOfTheOtherScenarios) {
    // These two scenarios each switch off one behaviour and leave it on for every other scenario
    // checked here.
    EXPECT_FALSE(statusPagesCarryUrl(Scenario::StatusNoUrl));
    EXPECT_TRUE(statusPagesCarryUrl(Scenario::None));
    EXPECT_FALSE(sendsCloseAlert(Scenario::NoCloseAlert));
    EXPECT_TRUE(sendsCloseAlert(Scenario::StatusNoUrl));
    // None of these three scenarios replaces any reply or supplies a module.
    for (Scenario scenario : {Scenario::None, Scenario::StatusNoUrl, Scenario::NoCloseAlert}) {
        for (RequestKind kind : {RequestKind::Index, RequestKind::Lookup, RequestKind::Status,
                                 RequestKind::Download, RequestKind::Upload}) {
            EXPECT_FALSE(scenarioReply(scenario, kind).has_value());
        }
        EXPECT_FALSE(suppliesModule(scenario));
    }
}

}  // namespace
}  // namespace keldra::service
