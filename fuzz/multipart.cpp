// The stand-in service's multipart form parser, fed in pieces the fuzzer
// chooses. The input is three parts: a line whose bytes give the piece
// lengths ((byte & 63) + 1 each, in turn; an empty line feeds single bytes),
// a line holding the Content-Type value, then the body. Whatever the pieces,
// the parser must see the same form as when it is fed the body at once.
#include "service/multipart.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace {

using keldra::service::FormPart;
using keldra::service::MultipartParser;
using keldra::service::UploadFormReader;

// Cuts `body` into the pieces `lengths` describes.
std::vector<std::string_view> pieces(std::string_view body, std::string_view lengths) {
    std::vector<std::string_view> cut;
    size_t turn = 0;
    while (!body.empty()) {
        size_t length =
            lengths.empty()
                ? 1
                : (static_cast<unsigned char>(lengths[turn++ % lengths.size()]) & 63) + 1;
        cut.push_back(body.substr(0, length));
        body.remove_prefix(cut.back().size());
    }
    return cut;
}

// Everything the generic parser reported, and how it ended.
struct Seen {
    std::vector<std::string> events;
    std::string fileBytes;
    MultipartParser::State state = MultipartParser::State::Running;
    std::string problem;
    uint64_t consumed = 0;
    bool crlf = false;
    bool operator==(const Seen&) const = default;
};

std::string describe(const FormPart& part, bool ended) {
    return std::string(ended ? "end " : "start ") + part.name + "|" + (part.isFile ? "f" : "-") +
           "|" + part.fileName + "|" + part.contentType + "|" + part.value;
}

// Feeds `cut` in turn; checks what feed promises about the bytes it uses.
template <typename Parser>
void feedAll(Parser& parser, const std::vector<std::string_view>& cut) {
    for (std::string_view piece : cut) {
        size_t used = parser.feed(piece);
        FUZZ_CHECK(used <= piece.size());
        if (parser.state() == MultipartParser::State::Running) {
            FUZZ_CHECK(used == piece.size());
        } else {
            break;
        }
    }
    if (parser.state() != MultipartParser::State::Running) {
        FUZZ_CHECK(parser.feed("--more\r\n") == 0);
    }
}

Seen parseGeneric(const std::string& boundary, const std::vector<std::string_view>& cut) {
    Seen seen;
    MultipartParser parser(
        boundary,
        [&seen](const FormPart& part, bool ended) {
            FUZZ_CHECK(part.value.size() <= keldra::service::kMaxFieldValue);
            FUZZ_CHECK(!part.name.empty());
            FUZZ_CHECK(ended || part.value.empty());
            seen.events.push_back(describe(part, ended));
            // Refusing a part stops the form with that problem.
            return part.name == "refused" ? std::string("refused by the check") : std::string();
        },
        [&seen](std::string_view bytes) {
            FUZZ_CHECK(!bytes.empty());
            seen.fileBytes.append(bytes);
            return seen.fileBytes.size() <= 1 << 20;
        });
    feedAll(parser, cut);
    seen.state = parser.state();
    seen.problem = parser.problem();
    seen.consumed = parser.consumed();
    seen.crlf = parser.crlf();
    if (seen.state == MultipartParser::State::Failed) {
        FUZZ_CHECK(!seen.problem.empty());
    }
    return seen;
}

struct Upload {
    MultipartParser::State state = MultipartParser::State::Running;
    std::string problem;
    uint64_t consumed = 0;
    keldra::service::UploadForm form;
    std::string fileBytes;
};

Upload parseUpload(const std::string& boundary, const std::vector<std::string_view>& cut) {
    Upload upload;
    UploadFormReader reader(boundary, [&upload](std::string_view bytes) {
        upload.fileBytes.append(bytes);
        return true;
    });
    feedAll(reader, cut);
    upload.state = reader.state();
    upload.problem = reader.problem();
    upload.consumed = reader.consumed();
    upload.form = reader.form();
    if (upload.state == MultipartParser::State::Done && upload.problem.empty()) {
        // A complete form holds every checked field.
        const keldra::service::UploadForm& form = upload.form;
        FUZZ_CHECK(form.arch == 1 || form.arch == 2);
        FUZZ_CHECK(form.versionMajor == 3 || form.versionMajor == 4);
        FUZZ_CHECK(form.beta == 0 || form.beta == 1);
        FUZZ_CHECK(!form.uname.empty() && form.uname.size() <= 256);
        FUZZ_CHECK(form.fileName.size() <= 255);
        FUZZ_CHECK(form.packageBytes > 0 && form.packageBytes <= form.maxFileSize);
        FUZZ_CHECK(form.packageBytes == upload.fileBytes.size());
    }
    return upload;
}

// How far a refused form was read, and what reached the sink by then,
// depends on the pieces; everything else does not.
bool sameUpload(const Upload& a, const Upload& b) {
    if (a.state != MultipartParser::State::Failed &&
        (a.consumed != b.consumed || a.fileBytes != b.fileBytes ||
         a.form.packageBytes != b.form.packageBytes)) {
        return false;
    }
    return a.state == b.state && a.problem == b.problem &&
           a.form.maxFileSize == b.form.maxFileSize && a.form.arch == b.form.arch &&
           a.form.version == b.form.version && a.form.versionMajor == b.form.versionMajor &&
           a.form.beta == b.form.beta && a.form.uname == b.form.uname &&
           a.form.experimental == b.form.experimental && a.form.fileName == b.form.fileName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t first = input.find('\n');
    if (first == std::string_view::npos) {
        return 0;
    }
    std::string_view lengths = input.substr(0, first);
    input.remove_prefix(first + 1);
    size_t second = input.find('\n');
    if (second == std::string_view::npos) {
        return 0;
    }
    std::string_view contentType = input.substr(0, second);
    std::string_view body = input.substr(second + 1);

    std::string problem;
    auto boundary = keldra::service::formBoundary(contentType, problem);
    if (!boundary) {
        FUZZ_CHECK(!problem.empty());
        return 0;
    }
    FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
    FUZZ_CHECK(contentType.find(*boundary) != std::string_view::npos);

    std::vector<std::string_view> whole{body};
    std::vector<std::string_view> cut = pieces(body, lengths);

    Seen once = parseGeneric(*boundary, whole);
    Seen inPieces = parseGeneric(*boundary, cut);
    if (once.state == MultipartParser::State::Failed) {
        // How far a refused form was read, and what reached the sink by
        // then, depends on the pieces.
        once.consumed = inPieces.consumed;
        once.fileBytes = inPieces.fileBytes;
    }
    FUZZ_CHECK(once == inPieces);
    FUZZ_CHECK(once.consumed <= body.size());
    if (once.state == MultipartParser::State::Running) {
        FUZZ_CHECK(once.consumed == body.size());
    }

    Upload uploadOnce = parseUpload(*boundary, whole);
    Upload uploadInPieces = parseUpload(*boundary, cut);
    FUZZ_CHECK(sameUpload(uploadOnce, uploadInPieces));
    return 0;
}
