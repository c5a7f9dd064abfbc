// The stand-in service's request head, target, query and body reader. A
// complete head parses the same from any received bytes that hold it, a
// prefix of it is incomplete, and a head written back from what was parsed
// parses to the same request.
#include "service/http_request.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

using keldra::service::HeadParse;
using keldra::service::HeadStatus;
using keldra::service::RequestHead;

bool sameHead(const RequestHead& a, const RequestHead& b) {
    return a.method == b.method && a.target == b.target && a.version == b.version &&
           a.headers == b.headers && a.contentLength == b.contentLength;
}

std::string written(const RequestHead& head) {
    std::string text = head.method + " " + head.target + " " + head.version + "\r\n";
    for (const auto& [name, value] : head.headers) {
        text += name + ": " + value + "\r\n";
    }
    return text + "\r\n";
}

void checkQuery(const std::string& target) {
    auto split = keldra::service::splitTarget(target);
    FUZZ_CHECK(split.path.find('?') == std::string::npos);
    FUZZ_CHECK(target.starts_with(split.path));
    FUZZ_CHECK(target.size() == split.path.size() ||
               target.substr(split.path.size()) == "?" + split.query);
    auto pairs = keldra::service::parseQuery(split.query);
    if (!pairs) {
        return;
    }
    // The pairs joined again are the query, and no key repeats.
    std::string joined;
    for (size_t i = 0; i < pairs->size(); ++i) {
        const auto& [key, value] = (*pairs)[i];
        FUZZ_CHECK(!key.empty() && key.find_first_of("=&") == std::string::npos);
        FUZZ_CHECK(value.find('&') == std::string::npos);
        for (size_t j = 0; j < i; ++j) {
            FUZZ_CHECK((*pairs)[j].first != key);
        }
        joined += (i == 0 ? "" : "&") + key + "=" + value;
    }
    FUZZ_CHECK(joined == split.query);
}

// The body after the head, read from the bytes that came with it and then
// from a connection that gives the rest in small reads and then closes.
void checkBody(std::string_view afterHead, uint64_t length, std::string_view more) {
    keldra::service::BodyReader reader(afterHead, [&more](char* buffer, size_t size) -> long {
        size_t take = std::min({size, more.size(), size_t{7}});
        std::memcpy(buffer, more.data(), take);
        more.remove_prefix(take);
        return static_cast<long>(take);
    });
    uint64_t available = afterHead.size() + more.size();
    keldra::service::BodyResult result = reader.copyTo(-1, length);
    if (length <= available) {
        FUZZ_CHECK(result.status == keldra::service::BodyStatus::Complete);
        FUZZ_CHECK(result.bytes == length);
    } else {
        FUZZ_CHECK(result.status == keldra::service::BodyStatus::PeerClosed);
        FUZZ_CHECK(result.bytes == available);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view received(reinterpret_cast<const char*>(data), size);
    HeadParse parse = keldra::service::parseRequestHead(received);
    // A smaller limit must never let a longer head through.
    HeadParse limited = keldra::service::parseRequestHead(received, 64);
    if (limited.status == HeadStatus::Complete) {
        FUZZ_CHECK(limited.headBytes <= 64);
        FUZZ_CHECK(parse.status == HeadStatus::Complete && parse.headBytes == limited.headBytes);
    }
    if (parse.status == HeadStatus::Malformed) {
        FUZZ_CHECK(!parse.problem.empty());
        return 0;
    }
    if (parse.status != HeadStatus::Complete) {
        FUZZ_CHECK(parse.status == HeadStatus::TooLarge ||
                   received.size() < keldra::service::kMaxRequestHead);
        return 0;
    }
    FUZZ_CHECK(parse.headBytes >= 2 && parse.headBytes <= received.size());
    FUZZ_CHECK(parse.headBytes <= keldra::service::kMaxRequestHead);
    FUZZ_CHECK(received[parse.headBytes - 1] == '\n');

    // The head alone parses the same; any shorter prefix is incomplete.
    std::string_view head = received.substr(0, parse.headBytes);
    HeadParse alone = keldra::service::parseRequestHead(head);
    FUZZ_CHECK(alone.status == HeadStatus::Complete && alone.headBytes == parse.headBytes);
    FUZZ_CHECK(sameHead(alone.head, parse.head));
    size_t cut = parse.headBytes - 1 - data[0] % parse.headBytes;
    FUZZ_CHECK(keldra::service::parseRequestHead(head.substr(0, cut)).status ==
               HeadStatus::Incomplete);

    // Written back with CR LF line ends, the head means the same.
    std::string again = written(parse.head);
    HeadParse reparsed = keldra::service::parseRequestHead(again, again.size() + 1);
    FUZZ_CHECK(reparsed.status == HeadStatus::Complete);
    FUZZ_CHECK(sameHead(reparsed.head, parse.head));

    for (const auto& [name, value] : parse.head.headers) {
        FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        FUZZ_CHECK(parse.head.header(name) != nullptr);
    }
    checkQuery(parse.head.target);

    std::string_view rest = received.substr(parse.headBytes);
    size_t split = rest.size() / 2;
    uint64_t length = parse.head.contentLength.value_or(rest.size());
    checkBody(rest.substr(0, split), std::min<uint64_t>(length, rest.size() + 16),
              rest.substr(split));
    return 0;
}
