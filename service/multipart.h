// The upload form: a multipart/form-data body as the tool sends it. Part
// header lines and the line ends that belong to the delimiters are a lone LF
// in the tool's form; a form whose first delimiter line ends in CR LF is read
// with CR LF delimiters instead (as curl and browsers send it). The parser is
// pure: it is fed the body in pieces of any size, keeps field values in
// memory and hands the file part's bytes to a sink as they arrive, so a
// package of any size passes through a small, fixed amount of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::service {

// The boundary named by a Content-Type header value of the form
// "multipart/form-data; boundary=<token or quoted text>"; none, with
// `problem` set, for another type or a missing or unusable boundary
// (1 to 70 characters, no control bytes).
std::optional<std::string> formBoundary(std::string_view contentType, std::string& problem);

// One part of a form, as its header lines describe it.
struct FormPart {
    std::string name;         // the Content-Disposition name
    bool isFile = false;      // a filename was given: the bytes go to the sink
    std::string fileName;     // as given (never used as a path)
    std::string contentType;  // the part's Content-Type, empty when none
    std::string value;        // a field's value, without the delimiter's line end
};

// The longest value a field may have; files have no limit here.
inline constexpr size_t kMaxFieldValue = 1024;

// A generic multipart/form-data reader.
class MultipartParser {
public:
    enum class State { Running, Done, Failed };
    // Called when a part's header lines are read, and again when the part
    // ends (then `value` is complete for a field). A non-empty result refuses
    // the form with that problem.
    using PartCheck = std::function<std::string(const FormPart& part, bool ended)>;
    // Takes the next bytes of a file part; false when they cannot be stored.
    using FileSink = std::function<bool(std::string_view bytes)>;

    MultipartParser(std::string boundary, PartCheck check, FileSink sink);

    // Reads the next bytes of the body. Returns how many it used: all of
    // them while the form goes on, fewer when the closing delimiter's line
    // end came before their end (the rest lies beyond the form) or when the
    // form was refused.
    size_t feed(std::string_view bytes);

    State state() const { return state_; }
    // What is wrong with the form (Failed only).
    const std::string& problem() const { return problem_; }
    // Body bytes used so far: after Done, the form's whole length.
    uint64_t consumed() const { return consumed_; }
    // True when the first delimiter line ended in CR LF.
    bool crlf() const { return crlf_; }

private:
    enum class Step { Opening, DelimiterEnd, CloseEnd, Headers, Body };

    size_t step(std::string_view input);
    size_t opening(std::string_view input);
    size_t delimiterEnd(std::string_view input);
    size_t closeEnd(std::string_view input);
    size_t headers(std::string_view input);
    size_t body(std::string_view input);
    bool headerLine(std::string_view line);
    bool startPart();
    bool emit(std::string_view data);
    void fail(std::string problem);

    std::string boundary_;
    std::string delimiter_;  // line end, "--", boundary: set once the line end style is known
    PartCheck check_;
    FileSink sink_;
    State state_ = State::Running;
    Step step_ = Step::Opening;
    std::string problem_;
    uint64_t consumed_ = 0;
    bool crlf_ = false;
    bool firstDelimiter_ = true;
    std::string pending_;  // bytes of a delimiter line or header line read so far
    size_t headerBytes_ = 0;
    bool sawDisposition_ = false;
    FormPart part_;
};

// The fields of the tool's upload form, checked.
struct UploadForm {
    uint64_t maxFileSize = 0;
    int arch = 0;                        // 2: x86_64, 1: any other machine
    std::optional<std::string> version;  // the client's custom version text
    int versionMajor = 0;                // 3: backupdriver, 4: lumo
    int beta = 0;
    std::string uname;  // the client's kernel release
    bool experimental = false;
    std::string fileName;
    uint64_t packageBytes = 0;
};

// The upload form in its fixed order: MAX_FILE_SIZE, arch, version
// (optional), version_major, beta, uname, tesk_client, gen, nd,
// experimental (optional), then the file part userfile, and nothing after
// it. Each field's value is checked when it ends, so a refused form stops
// before its package is stored.
class UploadFormReader {
public:
    UploadFormReader(std::string boundary, MultipartParser::FileSink sink);

    size_t feed(std::string_view bytes) { return parser_.feed(bytes); }
    MultipartParser::State state() const { return parser_.state(); }
    // Failed: what is wrong with the form. Done: empty unless the form
    // closed without a required field.
    std::string problem() const;
    uint64_t consumed() const { return parser_.consumed(); }
    // The checked fields; complete when state() is Done and problem() empty.
    const UploadForm& form() const { return form_; }

private:
    std::string checkPart(const FormPart& part, bool ended);
    std::string checkValue(const FormPart& part);

    UploadForm form_;
    size_t next_ = 0;  // index of the next field allowed in the fixed order
    bool sawFile_ = false;
    MultipartParser::FileSink sink_;
    MultipartParser parser_;
};

}  // namespace keldra::service
