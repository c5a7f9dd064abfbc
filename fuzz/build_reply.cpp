// The build service's reply as the tool receives it: the split into status
// line, header block and body, the attachment headers, the module file name
// and, for a usable attachment, the saver writing into a scratch directory.
#include "kmod/build_reply.h"

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/setup_options.h"
#include "fuzz_check.h"
#include "kmod/spinner.h"

namespace {

using keldra::fuzz::scratchDirectory;

void checkSplit(std::string_view reply, const keldra::ReplyParts& parts) {
    FUZZ_CHECK(parts.code == keldra::kReplyUnrecognised || parts.code == 200 || parts.code == 302 ||
               parts.code == 400 || parts.code == 404);
    if (!parts.headerFound) {
        FUZZ_CHECK(!parts.fault.empty());
        return;
    }
    // The header block, the blank line and the body are the whole reply.
    FUZZ_CHECK(parts.header.find('\0') == std::string::npos);
    FUZZ_CHECK(parts.header.find("\r\n\r\n") == std::string::npos);
    FUZZ_CHECK(parts.header + "\r\n\r\n" + std::string(parts.body) == reply);
    FUZZ_CHECK(parts.body.data() + parts.body.size() == reply.data() + reply.size());
    if (parts.fault.empty() && parts.code == 302) {
        FUZZ_CHECK(parts.location.find("\r\n") == std::string::npos);
        FUZZ_CHECK(parts.header.find("Location: " + parts.location + "\r\n") != std::string::npos);
    }
    if (parts.code != 0) {
        FUZZ_CHECK(parts.header.starts_with("HTTP/1.1 "));
    }
}

void checkFileName(std::string_view sent) {
    auto name = keldra::moduleFileName(sent);
    if (!name) {
        return;
    }
    FUZZ_CHECK(!name->empty() && *name != "." && *name != "..");
    FUZZ_CHECK(name->find('/') == std::string::npos);
    FUZZ_CHECK(name->find('\0') == std::string::npos);
    FUZZ_CHECK(sent == *name || sent == "\"" + *name + "\"");
}

// Whether parseBuildReply returns for this reply rather than ending the run,
// and the attachment it then installs, if any.
bool replyIsAccepted(const keldra::ReplyParts& parts, keldra::AttachmentHeaders& attachment,
                     std::optional<std::string>& name) {
    if (!parts.headerFound || !parts.fault.empty()) {
        return false;
    }
    if (parts.code != 200) {
        return true;
    }
    attachment = keldra::readAttachmentHeaders(parts.header);
    if (!attachment.present) {
        return true;
    }
    if (!attachment.fault.empty()) {
        return false;
    }
    FUZZ_CHECK(attachment.size >= 1);
    FUZZ_CHECK(attachment.fileName.find("\r\n") == std::string::npos);
    checkFileName(attachment.fileName);
    name = keldra::moduleFileName(attachment.fileName);
    // A name longer than the file system takes fails the install, which
    // ends the run like any other write failure.
    return name && name->size() <= NAME_MAX &&
           static_cast<uint64_t>(attachment.size) <= parts.body.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string reply(reinterpret_cast<const char*>(data), size);
    keldra::ReplyParts parts = keldra::splitBuildReply(reply);
    checkSplit(reply, parts);
    // The file name check also on any text, not only on what a header holds.
    checkFileName(reply.substr(0, reply.find('\n')));

    keldra::AttachmentHeaders attachment;
    std::optional<std::string> name;
    if (!replyIsAccepted(parts, attachment, name)) {
        return 0;
    }
    // The whole entry, saving into the scratch directory.
    const std::string& dir = scratchDirectory();
    keldra::resetOptions();
    keldra::resetSpinner();
    keldra::options().destDir = dir;
    keldra::options().silent = true;
    keldra::moduleSaved() = false;
    std::optional<std::string> text;
    int code = keldra::parseBuildReply(reply, text);
    FUZZ_CHECK(code == parts.code);
    if (code == 302) {
        FUZZ_CHECK(text == parts.location);
    } else if (code == 200 && name) {
        // The module is installed whole under its name, and nothing else is
        // left in the directory.
        FUZZ_CHECK(keldra::moduleSaved());
        FUZZ_CHECK(text == parts.header);
        bool ok = false;
        std::string saved = keldra::fuzz::readScratchFile(dir + "/" + *name, ok);
        FUZZ_CHECK(ok);
        FUZZ_CHECK(saved == parts.body.substr(0, static_cast<size_t>(attachment.size)));
        FUZZ_CHECK(keldra::fuzz::listDirectory(dir) == *name + "\n");
    } else if (code == 200) {
        FUZZ_CHECK(!keldra::moduleSaved());
        FUZZ_CHECK(text == std::string(parts.body));
        FUZZ_CHECK(keldra::fuzz::listDirectory(dir).empty());
    } else {
        FUZZ_CHECK(!text);
    }
    keldra::fuzz::emptyDirectory(dir);
    return 0;
}
