// The build service's replies: the status line, the forwarding target, the
// status comments of its pages and the module attachment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kmod/module_install.h"
#include "kmod/service_channel.h"
#include "util/atomic_file.h"

namespace keldra {

inline constexpr int kReplyUnrecognised = 0;

// The comments a status page carries.
inline constexpr const char* kStatusMarker = "<!-- STATUS: ";
inline constexpr const char* kPercentMarker = "<!-- PERCENT: ";
inline constexpr const char* kAverageTimeMarker = "<!-- AVGTIME: ";
inline constexpr const char* kUrlMarker = "<!-- URL: ";

// A reply cut into its parts, before anything is acted on.
struct ReplyParts {
    // The fault that makes the reply unusable, or empty; it is the message
    // the run ends with.
    std::string fault;
    bool headerFound = false;       // the reply holds a blank line ending its header block
    int code = kReplyUnrecognised;  // 200, 302, 400, 404, or 0 for any other status
    std::string header;             // the header block, without the blank line
    std::string_view body;          // everything after the blank line
    std::string location;           // the Location value of a 302
};

// Cuts `reply` (which must outlive the result's body) into its parts.
ReplyParts splitBuildReply(std::string_view reply);

// The module attachment described by a 200 reply's header block.
struct AttachmentHeaders {
    bool present = false;  // the header block marks an attachment
    std::string fault;     // why the attachment is unusable, or empty
    std::string fileName;  // as sent, after "filename=" to the end of its line
    int64_t size = 0;      // the Content-Length value
};
AttachmentHeaders readAttachmentHeaders(std::string_view header);

// The name a module is installed under: the sent name without surrounding
// quotes, or none when that is not a plain file name (empty, ".", "..", or
// holding "/" or a zero byte).
std::optional<std::string> moduleFileName(std::string_view sent);

// The value of a status comment: the text after `marker` up to " -->" or the
// end of its line, or none when the marker does not occur.
std::optional<std::string> extractReplyComment(std::string_view text, std::string_view marker);

// The module a reply carries, written to its new file in the destination
// directory as it arrives rather than held in memory. It takes the body of a
// 200 reply whose attachment headers are sound, when the destination is an
// existing directory where the new file can be made; any other reply is
// read into memory as before. saveModuleAttachment puts the file in place.
class ModuleStream final : public ReplyBodySink {
public:
    void discard() override;
    bool begin(std::string_view head) override;
    void take(std::string_view bytes) override;

    // Whether the body of the last reply went to the module file, and how
    // many body bytes arrived.
    bool active() const { return writer_.isOpen(); }
    uint64_t received() const { return received_; }
    // Writes out what is still gathered and puts the module file in place.
    ModuleWriteResult install();

private:
    // The pieces arrive a TLS record (16 KiB) at a time; they go to the file
    // in larger writes.
    static constexpr size_t kGatherBytes = 256 * 1024;
    void writeGathered();

    AtomicFileWriter writer_;
    std::string gathered_;
    uint64_t wanted_ = 0;  // the attachment's size: what goes to the file
    uint64_t received_ = 0;
};
ModuleStream& moduleStream();

// Whether a 200 reply's attachment was installed during this run.
bool& moduleSaved();

// Saves the module a 200 reply carries into the destination directory.
// Returns 1 when it saved a module, 0 when the reply carries none; a
// malformed attachment ends the run.
int saveModuleAttachment(std::string_view header, std::string_view body);

// The code of a reply (200, 302, 400, 404, or 0 for any other status) and in
// `text` what goes with it: the Location of a 302; for a 200 the header block
// when it carried a module (now installed), else the body. A reply that is
// not HTTP/1.1 at all ends the run.
int parseBuildReply(const std::string& reply, std::optional<std::string>& text);

}  // namespace keldra
