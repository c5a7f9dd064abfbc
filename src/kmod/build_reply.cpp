/*
 * Parses the build service's HTTP replies and installs the kernel module they carry.
 * splitBuildReply cuts a reply into header block, body, status code and Location.
 * readAttachmentHeaders and moduleFileName judge the attachment. parseBuildReply dispatches on the
 * code and, for a 200, calls saveModuleAttachment. When a reply is streamed, the process-wide
 * ModuleStream first gets the head through begin, then each body piece through take;
 * saveModuleAttachment later checks its received count and installs the file it wrote.
 */
#include "kmod/build_reply.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/components.h"
#include "core/console.h"
#include "core/setup_options.h"
#include "kmod/module_install.h"
#include "kmod/spinner.h"
#include "util/numbers.h"

namespace keldra {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kHttp11 = "HTTP/1.1 ";
constexpr std::string_view kLocation = "Location: ";
constexpr std::string_view kAttachment = "Content-Disposition: attachment;";
constexpr std::string_view kFileName = "filename=";
constexpr std::string_view kContentLength = "Content-Length: ";

struct KnownStatus {
    std::string_view line;
    int code;
};
constexpr KnownStatus kKnownStatuses[] = {
    {"HTTP/1.1 302 Found\r\n", 302},
    {"HTTP/1.1 400 Bad Request\r\n", 400},
    {"HTTP/1.1 404 Not Found\r\n", 404},
    {"HTTP/1.1 200 OK\r\n", 200},
};

// The header block as the parser sees it: the reply up to the first CR of the
// blank line, then read as a text (up to its first zero byte).
std::string_view headerText(std::string_view reply, size_t end) {
    std::string_view header = reply.substr(0, end);
    return header.substr(0, header.find('\0'));
}

}  // namespace

ReplyParts splitBuildReply(std::string_view reply) {
    ReplyParts parts;
    // The reply is handled as a text: nothing after a zero byte counts when
    // looking for the end of the header block.
    size_t end = reply.substr(0, reply.find('\0')).find(kHeaderEnd);
    if (end == std::string_view::npos) {
        parts.fault = "Header was null";
        return parts;
    }
    parts.headerFound = true;
    parts.header = std::string(headerText(reply, end));
    // The body is taken from the full reply, zero bytes included. For example, "HTTP/1.1 200
    // OK\r\nA: b\r\n\r\nXYZ" gives header "HTTP/1.1 200 OK\r\nA: b" and body "XYZ".
    parts.body = reply.substr(end + kHeaderEnd.size());
    std::string_view header = parts.header;
    if (!header.starts_with(kHttp11)) {
        parts.fault = "Invalid header returned from server";
        return parts;
    }
    // Only these exact status lines are understood; the header block has
    // lost the CR LF of its last line, so a status line alone matches none.
    for (const KnownStatus& status : kKnownStatuses) {
        if (header.starts_with(status.line)) {
            parts.code = status.code;
            break;
        }
    }
    if (parts.code == 302) {
        size_t location = header.find(kLocation);
        if (location == std::string_view::npos) {
            parts.fault = "No location specified in headers";
            return parts;
        }
        // The Location line must be followed by CR LF inside the header block. As the last header
        // line it has lost its CR LF, so it reports "Location header malformed".
        size_t lineEnd = header.find("\r\n", location);
        if (lineEnd == std::string_view::npos) {
            parts.fault = "Location header malformed";
            return parts;
        }
        size_t value = location + kLocation.size();
        parts.location = std::string(header.substr(value, lineEnd - value));
    }
    return parts;
}

// The Content-Disposition line must end with CR LF, so it cannot be the last header line. Its
// filename is everything after "filename=" up to that line end, and Content-Length is searched for
// anywhere in the block. On a fault, the fields found so far stay set and `present` stays true.
AttachmentHeaders readAttachmentHeaders(std::string_view header) {
    AttachmentHeaders attachment;
    size_t start = header.find(kAttachment);
    if (start == std::string_view::npos) {
        return attachment;
    }
    attachment.present = true;
    size_t lineEnd = header.find("\r\n", start);
    if (lineEnd == std::string_view::npos) {
        attachment.fault = "malformed header in attachment";
        return attachment;
    }
    std::string_view line = header.substr(start, lineEnd - start);
    size_t name = line.find(kFileName);
    if (name == std::string_view::npos) {
        attachment.fault = "unexpected filename";
        return attachment;
    }
    attachment.fileName = std::string(line.substr(name + kFileName.size()));
    size_t length = header.find(kContentLength);
    if (length == std::string_view::npos) {
        attachment.fault = "no size specified in headers";
        return attachment;
    }
    attachment.size = leadingInteger(header.substr(length + kContentLength.size()));
    // Zero or a negative length counts as unusable.
    if (attachment.size < 1) {
        attachment.fault = "incorrect size specified in headers";
    }
    return attachment;
}

std::optional<std::string> moduleFileName(std::string_view sent) {
    std::string_view name = sent;
    // Quotes come off only as a pair: "\"mod.ko\"" gives "mod.ko", while a lone leading quote
    // stays part of the name.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
    }
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(name);
}

// Traced with marker "<!-- STATUS: " on "<!-- STATUS: building -->\r\n": the text from the marker
// is cut at " -->" to "<!-- STATUS: building", and dropping the marker leaves "building".
std::optional<std::string> extractReplyComment(std::string_view text, std::string_view marker) {
    // The text is read up to its first zero byte.
    text = text.substr(0, text.find('\0'));
    size_t start = text.find(marker);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(start);
    size_t close = rest.find(" -->");
    if (close != std::string_view::npos) {
        debugPrint("removing ' -->'  from end. eol=[%.*s]", static_cast<int>(rest.size() - close),
                   rest.data() + close);
        rest = rest.substr(0, close);
    }
    // Without " -->" the value runs to the end of its line, and either LF or a lone CR ends it.
    rest = rest.substr(0, rest.find('\n'));
    rest = rest.substr(0, rest.find('\r'));
    // std::min keeps the cut in range when a line end or " -->" fell inside the marker itself.
    std::string value(rest.substr(std::min(marker.size(), rest.size())));
    debugPrint("returning text: [%s]", value.c_str());
    return value;
}

// One stream per process, shared by the reply reader that feeds it and by saveModuleAttachment,
// which installs from it.
ModuleStream& moduleStream() {
    static ModuleStream stream;
    return stream;
}

void ModuleStream::discard() {
    writer_.discard();
    gathered_.clear();
    wanted_ = 0;
    received_ = 0;
}

// Accepts only a head that ends exactly with the blank line: a 200 with no body bytes yet, a sound
// attachment, a plain file name and a module file that could be opened. Any refusal leaves the
// stream discarded, so active() is false and the body is read into memory.
bool ModuleStream::begin(std::string_view head) {
    discard();
    ReplyParts parts = splitBuildReply(head);
    if (!parts.headerFound || !parts.fault.empty() || parts.code != 200 || !parts.body.empty()) {
        return false;
    }
    AttachmentHeaders attachment = readAttachmentHeaders(parts.header);
    if (!attachment.present || !attachment.fault.empty()) {
        return false;
    }
    auto name = moduleFileName(attachment.fileName);
    if (!name || !openModuleFile(writer_, options().destDir, *name)) {
        return false;
    }
    // The size is at least 1 here, since readAttachmentHeaders faults on smaller values.
    wanted_ = static_cast<uint64_t>(attachment.size);
    gathered_.reserve(kGatherBytes);
    return true;
}

void ModuleStream::writeGathered() {
    writer_.write(gathered_);
    gathered_.clear();
}

ModuleWriteResult ModuleStream::install() {
    writeGathered();
    return commitModuleFile(writer_);
}

// With wanted_ 10 and received_ 8, a 5-byte piece appends 2 bytes and received_ becomes 13;
// saveModuleAttachment compares that count with the size.
void ModuleStream::take(std::string_view bytes) {
    // Bytes past the announced size are counted, never written.
    if (received_ < wanted_) {
        gathered_.append(bytes.substr(
            0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), wanted_ - received_))));
        // Gathered bytes go out once 256 KiB have built up; the rest waits for install().
        if (gathered_.size() >= kGatherBytes) {
            writeGathered();
        }
    }
    received_ += bytes.size();
}

bool& moduleSaved() {
    static bool saved = false;
    return saved;
}

int saveModuleAttachment(std::string_view header, std::string_view body) {
    debugPrint("Checking if file is attached to post...");
    AttachmentHeaders attachment = readAttachmentHeaders(header);
    if (!attachment.present) {
        return 0;
    }
    if (!attachment.fault.empty()) {
        fatalError(attachment.fault.c_str());
    }
    auto name = moduleFileName(attachment.fileName);
    if (!name) {
        std::string message = "Refusing the module file name '" + attachment.fileName +
                              "' sent by the build service: it must be a plain file name";
        fatalError(message.c_str());
    }
    // The body went to the module file as it arrived, or it is in `body`.
    ModuleStream& stream = moduleStream();
    bool streamed = stream.active();
    // The count includes any bytes past the announced size, so a longer body passes and only a
    // shorter one reaches fatalError, e.g. "60 of 100 bytes arrived".
    uint64_t arrived = streamed ? stream.received() : body.size();
    if (static_cast<uint64_t>(attachment.size) > arrived) {
        // A partly written module file goes with the stream, unnamed.
        stream.discard();
        std::string message =
            "The module from the build service is incomplete: " + std::to_string(arrived) +
            " of " + std::to_string(attachment.size) + " bytes arrived";
        fatalError(message.c_str());
    }
    const SetupOptions& opts = options();
    std::string path = opts.destDir + "/" + *name;
    spinner().phase = SpinnerPhase::CompletionPending;
    advanceSpinner();
    if (!opts.silent) {
        consolePrint("\nSaving kernel module to '%s'\n", path.c_str());
    }
    ModuleWriteResult written =
        streamed ? stream.install()
                 : installModuleFile(opts.destDir, *name,
                                     body.substr(0, static_cast<size_t>(attachment.size)));
    if (!written.ok) {
        debugPrint("%s %s: %s", written.step.c_str(), path.c_str(), std::strerror(written.error));
        fatalError(written.step == "open" ? "unable to open destination file"
                                          : "unable to write destination file");
    }
    debugPrint("wrote %d bytes to disk", static_cast<int>(attachment.size));
    if (opts.silent) {
        return 1;
    }
    printLine("Kernel module is now installed.");
    // The restart hint is printed only when neither isBuagentInstalled nor isLumoInstalled reports
    // true.
    if (!isBuagentInstalled() && !isLumoInstalled()) {
        printLine("Use '/etc/init.d/orvix-agent restart' to load the new driver");
    }
    return 1;
}

int parseBuildReply(const std::string& reply, std::optional<std::string>& text) {
    // Cleared first, so a 400, 404 or unrecognised code leaves `text` empty.
    text.reset();
    ReplyParts parts = splitBuildReply(reply);
    // A reply with no blank line carries "Header was null" as its fault.
    if (!parts.headerFound) {
        fatalError(parts.fault.c_str());
    }
    debugPrint("header = %s\n", parts.header.c_str());
    if (!parts.fault.empty()) {
        fatalError(parts.fault.c_str());
    }
    switch (parts.code) {
    case 302:
        text = parts.location;
        debugPrint("302 forward: %s", parts.location.c_str());
        debugPrint("body of reply: %.*s", static_cast<int>(parts.body.size()), parts.body.data());
        break;
    case 200:
        debugPrint("Received 200");
        // A 200 that carried a module returns its header block and sets moduleSaved. One without
        // an attachment returns a copy of its body, since parts.body only views `reply`.
        if (saveModuleAttachment(parts.header, parts.body) == 1) {
            debugPrint("returning http code %d", 200);
            moduleSaved() = true;
            text = parts.header;
        } else {
            debugPrint("returning message body");
            text = std::string(parts.body);
        }
        break;
    default:
        break;
    }
    return parts.code;
}

}  // namespace keldra
