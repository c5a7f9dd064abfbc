/*
 * Parses a multipart/form-data upload incrementally and checks it against the upload form's fixed
 * field list. formBoundary takes the boundary from the Content-Type header. MultipartParser is
 * then fed the body in chunks of any size and moves through the opening boundary, delimiter line
 * ends, part headers and part bodies, with pending_ carrying partial input across chunk edges.
 * Each part goes to a check callback twice, once when its headers end and once when its body ends,
 * and file bytes go straight to a sink instead of memory. UploadFormReader supplies those
 * callbacks, enforcing field order and presence, parsing values into form_ and counting package
 * bytes.
 */
#include "service/multipart.h"

#include <algorithm>
#include <array>

#include "service/http_request.h"
#include "util/numbers.h"

namespace keldra::service {
namespace {

// Lower-cases ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A header line, or a whole part's header block, longer than this is refused.
constexpr size_t kMaxHeaderLine = 1024;
// The block limit counts every header byte of one part, line ends included.
constexpr size_t kMaxHeaderBlock = 4096;
// 70 is the boundary length limit set by the MIME multipart rules.
constexpr size_t kMaxBoundary = 70;

// The token character set of HTTP header syntax.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Printable ASCII, spaces included.
bool isPrintable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7f; });
}

// Printable ASCII without spaces.
bool isVisible(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// A short, printable rendering of client text for problem messages.
std::string shown(std::string_view text) {
    // Keeps at most 60 characters and turns non-printable ones into '?'. A 75-character text
    // becomes 60 characters followed by "...".
    std::string out;
    for (char c : text.substr(0, 60)) {
        out += (c >= ' ' && c < 0x7f) ? c : '?';
    }
    return text.size() > 60 ? out + "..." : out;
}

// The parameters after the first ';' of a header value: key=value pairs,
// each value a token or a quoted text without quotes or backslashes inside.
// False when they are malformed or a key repeats.
bool parseParameters(std::string_view text,
                     std::vector<std::pair<std::string, std::string>>& params) {
    // Every parameter must begin with ';', so callers pass text starting at the first ';'.
    while (!text.empty()) {
        if (text.front() != ';') {
            return false;
        }
        text = trimBlanks(text.substr(1));
        size_t equals = text.find('=');
        // An '=' at position 0 means the key is empty.
        if (equals == std::string_view::npos || equals == 0) {
            return false;
        }
        std::string key(trimBlanks(text.substr(0, equals)));
        if (!std::all_of(key.begin(), key.end(), isTokenChar)) {
            return false;
        }
        // Keys are compared in lower case, so "Name" and "name" count as one key and a repeat in
        // either case is refused below.
        std::transform(key.begin(), key.end(), key.begin(), lower);
        text = trimBlanks(text.substr(equals + 1));
        std::string value;
        if (!text.empty() && text.front() == '"') {
            // Backslashes are refused, so no escaped quote can exist and the next quote always
            // ends the value.
            size_t close = text.find('"', 1);
            if (close == std::string_view::npos) {
                return false;
            }
            value = text.substr(1, close - 1);
            if (value.find('\\') != std::string::npos || !isPrintable(value)) {
                return false;
            }
            text = trimBlanks(text.substr(close + 1));
        } else {
            // An unquoted value runs to the next ';' or to the end of the text.
            size_t end = std::min(text.find(';'), text.size());
            value = trimBlanks(text.substr(0, end));
            if (value.empty() || !std::all_of(value.begin(), value.end(), isTokenChar)) {
                return false;
            }
            text = text.substr(end);
        }
        for (const auto& [seen, ignored] : params) {
            if (seen == key) {
                return false;
            }
        }
        params.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

}  // namespace

std::optional<std::string> formBoundary(std::string_view contentType, std::string& problem) {
    // When there is no ';', semicolon is npos and substr keeps the whole value as the type.
    size_t semicolon = contentType.find(';');
    std::string_view type = trimBlanks(contentType.substr(0, semicolon));
    if (!equalsIgnoringCase(type, "multipart/form-data")) {
        problem =
            "The upload must be a multipart/form-data form, not \"" + shown(contentType) + "\".";
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> params;
    // For "multipart/form-data; boundary=abc", params receives boundary=abc.
    if (semicolon == std::string_view::npos ||
        !parseParameters(trimBlanks(contentType.substr(semicolon)), params)) {
        problem = "The form's Content-Type names no usable boundary.";
        return std::nullopt;
    }
    for (const auto& [key, value] : params) {
        if (key == "boundary") {
            // A boundary may not end in a space. A quoted empty boundary="" reaches this check and
            // is refused here.
            if (value.empty() || value.size() > kMaxBoundary || !isPrintable(value) ||
                value.back() == ' ') {
                problem = "The form's boundary must be 1 to 70 printable characters.";
                return std::nullopt;
            }
            // The first boundary parameter wins; other parameter keys are accepted and ignored.
            return value;
        }
    }
    problem = "The form's Content-Type names no usable boundary.";
    return std::nullopt;
}

// ---- MultipartParser ----

MultipartParser::MultipartParser(std::string boundary, PartCheck check, FileSink sink)
    : boundary_(std::move(boundary)), check_(std::move(check)), sink_(std::move(sink)) {}

// Once the state is Failed, feed's loop stops, and later calls use no bytes.
void MultipartParser::fail(std::string problem) {
    state_ = State::Failed;
    problem_ = std::move(problem);
}

size_t MultipartParser::feed(std::string_view bytes) {
    size_t used = 0;
    // Every step uses at least one byte of non-empty input, so this loop always advances.
    while (used < bytes.size() && state_ == State::Running) {
        used += step(bytes.substr(used));
    }
    consumed_ += used;
    return used;
}

size_t MultipartParser::step(std::string_view input) {
    switch (step_) {
    case Step::Opening:
        return opening(input);
    case Step::DelimiterEnd:
        return delimiterEnd(input);
    case Step::CloseEnd:
        return closeEnd(input);
    case Step::Headers:
        return headers(input);
    case Step::Body:
        return body(input);
    }
    // Reached only for a value outside the enum, in which case the input is taken whole.
    return input.size();
}

// The body starts with "--" and the boundary, without a preamble.
size_t MultipartParser::opening(std::string_view input) {
    const std::string open = "--" + boundary_;
    // The opening is gathered across chunks and checked prefix by prefix, so a mismatch fails as
    // soon as it shows. With boundary "xyz", the chunk "--x" takes 3 bytes, and a following "yzAB"
    // takes only 2.
    size_t take = std::min(input.size(), open.size() - pending_.size());
    pending_.append(input.substr(0, take));
    if (open.compare(0, pending_.size(), pending_) != 0) {
        fail("The form does not start with its boundary line.");
        return take;
    }
    if (pending_.size() == open.size()) {
        pending_.clear();
        step_ = Step::DelimiterEnd;
    }
    return take;
}

// After "--<boundary>": "--" closes the form, a line end starts a part. The
// first delimiter line decides whether line ends that belong to delimiters
// are LF or CR LF.
size_t MultipartParser::delimiterEnd(std::string_view input) {
    // Takes one byte per call; pending_ holds a partial line end or a single '-'.
    pending_ += input.front();
    // A lone "\r" waits for "\n", and a lone "-" waits for a second "-".
    if (pending_ == "\r" || pending_ == "-") {
        return 1;
    }
    if (pending_ == "--") {
        pending_.clear();
        step_ = Step::CloseEnd;
        return 1;
    }
    if (pending_ == "\n" || pending_ == "\r\n") {
        if (firstDelimiter_) {
            // Later delimiters must use the same line end. If the first line ended in CR LF,
            // delimiter_ becomes "\r\n--xyz", and a bare "\n--xyz" later is plain body data.
            crlf_ = pending_ == "\r\n";
            delimiter_ = std::string(crlf_ ? "\r\n" : "\n") + "--" + boundary_;
            firstDelimiter_ = false;
        }
        pending_.clear();
        // Resets the per-part state before reading the next part's headers.
        part_ = FormPart();
        sawDisposition_ = false;
        headerBytes_ = 0;
        step_ = Step::Headers;
        return 1;
    }
    // Covers "-x", "\rx" or any other byte after the boundary.
    fail("A boundary line of the form is followed by neither a line end nor \"--\".");
    return 1;
}

size_t MultipartParser::closeEnd(std::string_view input) {
    // The closing delimiter came straight after the opening boundary, as in "--xyz--".
    if (firstDelimiter_) {
        fail("The form has no parts.");
        return 1;
    }
    pending_ += input.front();
    if (pending_ == "\r") {
        return 1;
    }
    if (pending_ == "\n" || pending_ == "\r\n") {
        pending_.clear();
        // Bytes after the closing line end are not consumed, so feed then returns less than it was
        // given.
        state_ = State::Done;
        return 1;
    }
    fail("The form's closing delimiter is not followed by a line end.");
    return 1;
}

size_t MultipartParser::headers(std::string_view input) {
    // Takes at most one line, up to and including its '\n'.
    size_t newline = input.find('\n');
    size_t take = newline == std::string_view::npos ? input.size() : newline + 1;
    headerBytes_ += take;
    // The line limit covers one line across chunks, while the block limit covers all lines of a
    // part. Twenty-one lines of 200 bytes each pass the line limit but exceed 4096 in total.
    if (pending_.size() + take > kMaxHeaderLine || headerBytes_ > kMaxHeaderBlock) {
        fail("A part's header lines are too long.");
        return take;
    }
    pending_.append(input.substr(0, take));
    if (newline == std::string_view::npos) {
        return take;
    }
    std::string line = std::move(pending_);
    pending_.clear();
    // Drops '\n' and then an optional '\r', so header lines may end either way whatever crlf_
    // holds.
    line.pop_back();
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // An empty line ends the headers. If startPart fails, the state is Failed and feed stops, so
    // step_ is not advanced.
    if (line.empty()) {
        if (startPart()) {
            step_ = Step::Body;
        }
        return take;
    }
    // headerLine records any failure itself, so its result is not needed here.
    headerLine(line);
    return take;
}

bool MultipartParser::headerLine(std::string_view line) {
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isTokenChar)) {
        fail("A part has a malformed header line: \"" + shown(line) + "\".");
        return false;
    }
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isPrintable(value)) {
        fail("A part's header line holds control bytes.");
        return false;
    }
    if (equalsIgnoringCase(name, "Content-Disposition")) {
        std::vector<std::pair<std::string, std::string>> params;
        size_t semicolon = value.find(';');
        // Refuses a second Content-Disposition, a type other than form-data, or a value with no
        // parameters.
        if (sawDisposition_ ||
            !equalsIgnoringCase(trimBlanks(value.substr(0, semicolon)), "form-data") ||
            semicolon == std::string_view::npos ||
            !parseParameters(trimBlanks(value.substr(semicolon)), params)) {
            fail("A part's Content-Disposition is not form-data with a name: \"" + shown(value) +
                 "\".");
            return false;
        }
        sawDisposition_ = true;
        bool named = false;
        // Only name and filename are allowed. A quoted empty filename still marks the part as a
        // file.
        for (auto& [key, text] : params) {
            if (key == "name" && !text.empty()) {
                part_.name = std::move(text);
                named = true;
            } else if (key == "filename") {
                part_.isFile = true;
                part_.fileName = std::move(text);
            } else {
                fail("A part's Content-Disposition has an unexpected parameter \"" + shown(key) +
                     "\".");
                return false;
            }
        }
        if (!named) {
            fail("A part's Content-Disposition gives no name.");
            return false;
        }
        return true;
    }
    // Only one non-empty Content-Type is taken; a second or empty one falls through to the failure
    // below.
    if (equalsIgnoringCase(name, "Content-Type") && part_.contentType.empty() && !value.empty()) {
        part_.contentType = value;
        return true;
    }
    fail("A part has an unexpected header line: \"" + shown(line) + "\".");
    return false;
}

// Called when the headers end, before any data, so the check sees the name and file flag only.
bool MultipartParser::startPart() {
    if (!sawDisposition_) {
        fail("A part of the form has no Content-Disposition header line.");
        return false;
    }
    // ended=false tells the check that the part's body has not been read yet.
    std::string problem = check_(part_, false);
    if (!problem.empty()) {
        fail(std::move(problem));
        return false;
    }
    return true;
}

// File data goes to the sink and is never buffered. Field values grow in part_.value up to
// kMaxFieldValue.
bool MultipartParser::emit(std::string_view data) {
    if (data.empty()) {
        return true;
    }
    if (part_.isFile) {
        if (!sink_(data)) {
            fail("The build service could not store the uploaded package.");
            return false;
        }
        return true;
    }
    if (part_.value.size() + data.size() > kMaxFieldValue) {
        fail("The value of the field \"" + shown(part_.name) + "\" is too long.");
        return false;
    }
    part_.value.append(data);
    return true;
}

// Part data runs until the delimiter: the line end, "--" and the boundary.
// Bytes that may be the start of a delimiter are held back until the next
// bytes show whether they are.
size_t MultipartParser::body(std::string_view input) {
    // work is the held-back bytes plus this chunk, so a delimiter split across chunks is still
    // found.
    std::string work = std::move(pending_);
    pending_.clear();
    // Held bytes were already counted as used by earlier calls. With delimiter "\r\n--xyz", held
    // "\r\n-" (3) and input "-xyzREST", found is 0 and the call uses 0+7-3 = 4 bytes, "-xyz".
    const size_t held = work.size();
    work.append(input);
    size_t found = work.find(delimiter_);
    if (found != std::string::npos) {
        if (!emit(std::string_view(work).substr(0, found))) {
            return input.size();
        }
        // ended=true lets the check validate the complete value.
        std::string problem = check_(part_, true);
        if (!problem.empty()) {
            fail(std::move(problem));
            return input.size();
        }
        // DelimiterEnd then decides whether another part follows or the form closes.
        step_ = Step::DelimiterEnd;
        // Bytes of `input` up to the end of the delimiter are used.
        return found + delimiter_.size() - held;
    }
    // Keep the longest tail that is a start of the delimiter.
    size_t keep = std::min(work.size(), delimiter_.size() - 1);
    // If work ends in "data\r\n-", keep starts at 6 and shrinks to 3, holding "\r\n-" back.
    while (keep > 0 && delimiter_.compare(0, keep, work, work.size() - keep, keep) != 0) {
        --keep;
    }
    if (!emit(std::string_view(work).substr(0, work.size() - keep))) {
        return input.size();
    }
    pending_ = work.substr(work.size() - keep);
    return input.size();
}

// ---- UploadFormReader ----

namespace {

// One form field: its exact name, whether it must appear, and whether it must be a file part.
struct FieldRule {
    const char* name;
    bool required;
    bool file;
};

// Parts must come in this order; fields that are not required may be skipped, and userfile is
// last.
constexpr std::array<FieldRule, 11> kFields{{
    {"MAX_FILE_SIZE", true, false},
    {"arch", true, false},
    {"version", false, false},
    {"version_major", true, false},
    {"beta", true, false},
    {"uname", true, false},
    {"tesk_client", true, false},
    {"gen", true, false},
    {"nd", true, false},
    {"experimental", false, false},
    {"userfile", true, true},
}};

std::string badValue(const FormPart& part, const char* expected) {
    return "The field \"" + part.name + "\" must be " + expected + ", not \"" + shown(part.value) +
           "\".";
}

}  // namespace

UploadFormReader::UploadFormReader(std::string boundary, MultipartParser::FileSink sink)
    : sink_(std::move(sink)),
      parser_(
          std::move(boundary),
          [this](const FormPart& part, bool ended) { return checkPart(part, ended); },
          [this](std::string_view bytes) {
              // Counts every byte handed to the sink, whatever the sink returns.
              form_.packageBytes += bytes.size();
              return sink_(bytes);
          }) {}

std::string UploadFormReader::problem() const {
    // A parser failure is reported first. Form-level checks run only after Done, and while parsing
    // is still running the result is empty.
    if (parser_.state() == MultipartParser::State::Failed) {
        return parser_.problem();
    }
    if (parser_.state() == MultipartParser::State::Done) {
        // Fields from next_ onward were never seen. A form ending after "beta" leaves next_ at 5,
        // so "uname" is reported missing.
        for (size_t i = next_; i < kFields.size(); ++i) {
            if (kFields[i].required) {
                return std::string("The form has no field \"") + kFields[i].name + "\".";
            }
        }
        if (form_.packageBytes == 0) {
            return "The uploaded package is empty.";
        }
        // Compares against the parsed MAX_FILE_SIZE; for example, 2000000 bytes against 1000000 is
        // refused.
        if (form_.packageBytes > form_.maxFileSize) {
            return "The uploaded package (" + std::to_string(form_.packageBytes) +
                   " bytes) is larger than the form's MAX_FILE_SIZE (" +
                   std::to_string(form_.maxFileSize) + ").";
        }
    }
    return {};
}

std::string UploadFormReader::checkPart(const FormPart& part, bool ended) {
    if (ended) {
        // Values are checked when their body ends; a file part needs no value check.
        return part.isFile ? std::string() : checkValue(part);
    }
    if (sawFile_) {
        return "Nothing may follow the file part \"userfile\" in the form (found \"" +
               shown(part.name) + "\").";
    }
    // Searches only forward from next_, which enforces the order.
    size_t at = next_;
    while (at < kFields.size() && part.name != kFields[at].name) {
        ++at;
    }
    // A known name not found ahead of next_ was already used or has come too late.
    if (at == kFields.size()) {
        for (const FieldRule& rule : kFields) {
            if (part.name == rule.name) {
                return "The field \"" + part.name + "\" comes twice or out of order in the form.";
            }
        }
        return "The form has an unknown field \"" + shown(part.name) + "\".";
    }
    // After "arch", a "version_major" part skips the optional "version" and passes. A "beta" part
    // would skip the required "version_major" and is refused.
    for (size_t skipped = next_; skipped < at; ++skipped) {
        if (kFields[skipped].required) {
            return std::string("The form has no field \"") + kFields[skipped].name +
                   "\" before \"" + part.name + "\".";
        }
    }
    if (kFields[at].file != part.isFile) {
        return kFields[at].file ? "The part \"userfile\" must be a file (with a filename)."
                                : "The field \"" + part.name + "\" must not be a file.";
    }
    // next_ advances only when the part passes every check.
    next_ = at + 1;
    if (part.isFile) {
        sawFile_ = true;
        if (part.fileName.size() > 255) {
            return "The uploaded file's name is too long.";
        }
        form_.fileName = part.fileName;
    }
    return {};
}

std::string UploadFormReader::checkValue(const FormPart& part) {
    const std::string& value = part.value;
    const std::string& name = part.name;
    if (name == "MAX_FILE_SIZE") {
        auto size = keldra::exactDecimal(value, 18);
        if (!size) {
            return badValue(part, "a decimal number");
        }
        form_.maxFileSize = *size;
    } else if (name == "arch") {
        if (value != "1" && value != "2") {
            return badValue(part, "1 or 2");
        }
        // Converts the single checked digit to its number.
        form_.arch = value[0] - '0';
    } else if (name == "version") {
        if (value.empty() || value.size() > 128 || !isPrintable(value)) {
            return badValue(part, "a line of 1 to 128 printable characters");
        }
        form_.version = value;
    } else if (name == "version_major") {
        if (value != "3" && value != "4") {
            return badValue(part, "3 or 4");
        }
        form_.versionMajor = value[0] - '0';
    } else if (name == "beta") {
        if (value != "0" && value != "1") {
            return badValue(part, "0 or 1");
        }
        form_.beta = value[0] - '0';
    } else if (name == "uname") {
        if (value.empty() || value.size() > 256 || !isVisible(value)) {
            return badValue(part, "a kernel release (1 to 256 visible characters)");
        }
        form_.uname = value;
    } else {
        // tesk_client, gen, nd and experimental are flags that are 1 when sent.
        if (value != "1") {
            return badValue(part, "1");
        }
        // Only "experimental" sets a form flag; the other flags are just checked to be "1".
        form_.experimental = form_.experimental || name == "experimental";
    }
    return {};
}

}  // namespace keldra::service
