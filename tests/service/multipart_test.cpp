// The upload form reader: the tool's form byte for byte, the CR LF form
// browsers and curl send, every field rule, the package streamed out
// whatever the piece sizes, and the boundary text inside the package.
#include "service/multipart.h"

#include <gtest/gtest.h>

#include "upload_form.h"

namespace keldra::service {
namespace {

using testing::toolForm;
using testing::ToolFormFields;
using testing::toolFormHead;
using testing::toolFormTail;

// A std::string copy of the tool's boundary, so it can be concatenated with literals.
const std::string kBoundary(testing::kToolBoundary);

// Parsed holds a snapshot of the reader's state, problem, form and consumed count, plus every
// package byte the sink received.
struct Parsed {
    MultipartParser::State state = MultipartParser::State::Running;
    std::string problem;
    UploadForm form;
    std::string package;
    uint64_t consumed = 0;
};

// Feeds `body` in pieces of `piece` bytes (0: all at once), stopping where
// the reader stops taking bytes, as the service does.
Parsed readForm(const std::string& body, size_t piece = 0, std::string boundary = kBoundary) {
    Parsed parsed;
    // The sink appends each package piece and returns true, so the reader is never refused by its
    // sink.
    UploadFormReader reader(std::move(boundary), [&](std::string_view bytes) {
        parsed.package.append(bytes);
        return true;
    });
    size_t at = 0;
    // Feeding stops once the state leaves Running, so bytes past the form are not fed again.
    // consumed, not at, tells how much the reader took.
    while (at < body.size() && reader.state() == MultipartParser::State::Running) {
        // piece 0 feeds everything left in one call; otherwise at most piece bytes go in per call.
        size_t size = piece == 0 ? body.size() - at : std::min(piece, body.size() - at);
        size_t used = reader.feed(std::string_view(body).substr(at, size));
        EXPECT_LE(used, size);
        at += size;
    }
    parsed.state = reader.state();
    parsed.problem = reader.problem();
    parsed.form = reader.form();
    parsed.consumed = reader.consumed();
    return parsed;
}

// Bytes that look like a compressed package: every value, LF and CR among them.
std::string packageBytes(size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 7;
    for (char& byte : bytes) {
        // The state update is fixed and seeded with 7, so a given size always yields the same
        // bytes and a failure repeats. Each byte comes from bits 16 to 23 of the state.
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

TEST(UploadForm, TheToolsFormInAnyPieces) {
    const std::string package = packageBytes(70000);
    ToolFormFields fields;
    fields.version = "5.2.1";
    fields.moduleType = 4;
    fields.beta = 1;
    fields.experimental = true;
    const std::string body = toolForm(package, fields);
    // These two ASSERTs fix the layout of toolFormTail and toolFormHead, so the checks below test
    // the form as the tool writes it.
    ASSERT_EQ(toolFormTail().size(), 46u);
    ASSERT_TRUE(toolFormHead().ends_with(
        std::string(kBoundary) +
        "\nContent-Disposition: form-data; name=\"userfile\"; filename=\"test.tar.gz\"\n"
        "Content-Type: application/x-compressed\n\n"));

    // Piece sizes of 1 and 7 cut boundaries and field lines at many places; 0 gives the whole form
    // in one call.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{41}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        // The two LF bytes the tool adds after the body are not part of the form.
        Parsed parsed = readForm(body + "\n\n", piece);
        ASSERT_EQ(parsed.state, MultipartParser::State::Done) << parsed.problem;
        EXPECT_EQ(parsed.problem, "");
        // consumed equals body.size(), so the two trailing LF bytes are left unread even when fed
        // in the same call.
        EXPECT_EQ(parsed.consumed, body.size());
        EXPECT_TRUE(parsed.package == package);
        EXPECT_EQ(parsed.form.packageBytes, package.size());
        // MAX_FILE_SIZE, arch and uname are not set in fields, so these values come from the
        // toolForm defaults.
        EXPECT_EQ(parsed.form.maxFileSize, 450000000u);
        EXPECT_EQ(parsed.form.arch, 2);
        EXPECT_EQ(parsed.form.version, "5.2.1");
        EXPECT_EQ(parsed.form.versionMajor, 4);
        EXPECT_EQ(parsed.form.beta, 1);
        EXPECT_EQ(parsed.form.uname, "6.1.0-58-amd64");
        EXPECT_TRUE(parsed.form.experimental);
        EXPECT_EQ(parsed.form.fileName, "test.tar.gz");
    }

    // The shortest form the tool sends: no version, not experimental.
    Parsed plain = readForm(toolForm("x"), 3);
    ASSERT_EQ(plain.state, MultipartParser::State::Done) << plain.problem;
    EXPECT_EQ(plain.problem, "");
    EXPECT_EQ(plain.form.version, std::nullopt);
    EXPECT_FALSE(plain.form.experimental);
    // Without a versionMajor in the fields, toolForm sends 3.
    EXPECT_EQ(plain.form.versionMajor, 3);
    EXPECT_EQ(plain.package, "x");
}

TEST(UploadForm, TheCrLfFormOfOtherClients) {
    // As curl -F sends it, quoted and unquoted boundary alike.
    const std::string boundary = "------------------------d74496d66958873e";
    auto part = [&](const std::string& name, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
               "\"\r\n\r\n" + value + "\r\n";
    };
    // The package holds boundary text preceded by a bare LF with no CR, and "--" after a bare CR;
    // neither forms a CR LF delimiter, so both must stay data. The CR LF before the closing
    // delimiter is not part of the package.
    const std::string package = "\n--" + boundary + "x\r\n\r--" + packageBytes(3000);
    const std::string body = part("MAX_FILE_SIZE", "450000000") + part("arch", "1") +
                             part("version_major", "3") + part("beta", "0") +
                             part("uname", "5.10.0-28-686") + part("tesk_client", "1") +
                             part("gen", "1") + part("nd", "1") + "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"userfile\"; "
                             "filename=\"headers.tgz\"\r\nContent-Type: "
                             "application/octet-stream\r\n\r\n" +
                             package + "\r\n--" + boundary + "--\r\n";
    for (size_t piece : {size_t{0}, size_t{1}, size_t{100}}) {
        SCOPED_TRACE(piece);
        Parsed parsed = readForm(body, piece, boundary);
        ASSERT_EQ(parsed.state, MultipartParser::State::Done) << parsed.problem;
        EXPECT_EQ(parsed.problem, "");
        // consumed covers the final "\r\n" after the closing delimiter.
        EXPECT_EQ(parsed.consumed, body.size());
        EXPECT_TRUE(parsed.package == package);
        EXPECT_EQ(parsed.form.arch, 1);
        EXPECT_EQ(parsed.form.uname, "5.10.0-28-686");
        EXPECT_EQ(parsed.form.fileName, "headers.tgz");
    }
}

TEST(UploadForm, BoundaryTextInsideThePackageIsData) {
    const std::string b(kBoundary);
    // In the LF form a delimiter is an LF, then "--" and the whole boundary, then a line end or
    // "--". Each package here breaks one of those conditions, so all of it must come through as
    // data.
    const std::string cases[] = {
        // Not after a line end: no delimiter.
        "--" + b + "\n" + packageBytes(100),
        "abc" + b + "--\n",
        "x--" + b + "--\n",
        // After a line end, but cut short or with another character.
        "\n--" + b.substr(0, 39) + "\n",
        "\n-" + b + "\n",
        // A CR before LF belongs to the data in the tool's LF form.
        "data\r",
        "\r\n\r\n",
        "",
    };
    for (const std::string& package : cases) {
        SCOPED_TRACE(package.substr(0, 50));
        // Pieces of 1 and 2 bytes split a would-be delimiter across feeds, so the reader must hold
        // back possible delimiter bytes and release them as data later.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{43}}) {
            Parsed parsed = readForm(toolForm(package), piece);
            EXPECT_EQ(parsed.state, MultipartParser::State::Done) << parsed.problem;
            EXPECT_TRUE(parsed.package == package) << piece;
        }
    }
    // A whole delimiter inside the package is a delimiter: what follows it
    // is no form.
    Parsed broken = readForm(toolForm("abc\n--" + b + "xyz"));
    EXPECT_EQ(broken.state, MultipartParser::State::Failed);
    EXPECT_NE(broken.problem.find("followed by neither a line end nor"), std::string::npos);
}

TEST(UploadForm, RefusedForms) {
    const std::string b(kBoundary);
    const std::string good = toolForm("PKG");
    // without cuts one field part from the head, from its delimiter up to the next delimiter, then
    // appends the package and the tail.
    auto without = [&](const std::string& name) {
        std::string head = toolFormHead();
        std::string part = "--" + b + "\nContent-Disposition: form-data; name=\"" + name + "\"";
        size_t start = head.find(part);
        // The search starts at start + 2 so it skips the "--" of the part being removed and finds
        // the next delimiter.
        size_t end = head.find("--" + b, start + 2);
        return head.erase(start, end - start) + "PKG" + toolFormTail();
    };
    // replaced edits only the first occurrence in good. EXPECT_NE flags a case whose search text
    // is missing, which would otherwise test an unchanged form.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string body = good;
        size_t at = body.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return body.replace(at, from.size(), to);
    };
    auto field = [&](const std::string& name, const std::string& value) {
        return "--" + b + "\nContent-Disposition: form-data; name=\"" + name + "\"\n\n" + value +
               "\n";
    };
    const std::string uname = field("uname", "6.1.0-58-amd64");
    struct Case {
        const char* name;
        std::string body;
        std::string problem;
    };
    // Fields come in a fixed order, so a missing one is reported against the field found in its
    // place. In "another boundary" the arch part's delimiter no longer matches, so it runs on as
    // MAX_FILE_SIZE's value and fails as a number.
    const Case cases[] = {
        {"no MAX_FILE_SIZE", without("MAX_FILE_SIZE"),
         "no field \"MAX_FILE_SIZE\" before \"arch\""},
        {"no arch", without("arch"), "no field \"arch\""},
        {"no version_major", without("version_major"), "no field \"version_major\""},
        {"no beta", without("beta"), "no field \"beta\""},
        {"no uname", without("uname"), "no field \"uname\""},
        {"no tesk_client", without("tesk_client"), "no field \"tesk_client\""},
        {"no gen", without("gen"), "no field \"gen\""},
        {"no nd", without("nd"), "no field \"nd\" before \"userfile\""},
        {"no userfile",
         replaced(toolFormHead().substr(toolFormHead().rfind("--" + b)) + "PKG\n--", "--"),
         "no field \"userfile\""},
        {"arch 3", replaced("name=\"arch\"\n\n2\n", "name=\"arch\"\n\n3\n"),
         "\"arch\" must be 1 or 2, not \"3\""},
        {"arch x86_64", replaced("name=\"arch\"\n\n2\n", "name=\"arch\"\n\nx86_64\n"),
         "\"arch\" must be 1 or 2"},
        {"version_major 5", replaced("version_major\"\n\n3", "version_major\"\n\n5"),
         "\"version_major\" must be 3 or 4"},
        {"beta 2", replaced("\"beta\"\n\n0", "\"beta\"\n\n2"), "\"beta\" must be 0 or 1"},
        {"beta with a CR", replaced("\"beta\"\n\n0\n", "\"beta\"\n\n0\r\n"),
         "\"beta\" must be 0 or 1"},
        {"gen 0", replaced("\"gen\"\n\n1", "\"gen\"\n\n0"), "\"gen\" must be 1"},
        {"MAX_FILE_SIZE not a number", replaced("450000000", "45e7"),
         "\"MAX_FILE_SIZE\" must be a decimal number"},
        {"package over MAX_FILE_SIZE", replaced("450000000", "2"),
         "larger than the form's MAX_FILE_SIZE"},
        {"uname with a blank", replaced(uname, field("uname", "6.1 evil")),
         "\"uname\" must be a kernel release"},
        {"uname empty", replaced(uname, field("uname", "")), "\"uname\" must be a kernel release"},
        {"field twice", replaced(uname, uname + uname), "\"uname\" comes twice or out of order"},
        {"out of order",
         replaced(field("version_major", "3") + field("beta", "0"),
                  field("beta", "0") + field("version_major", "3")),
         "no field \"version_major\" before \"beta\""},
        {"unknown field", replaced(uname, uname + field("debug", "1")), "unknown field \"debug\""},
        {"a field as a file", replaced("name=\"gen\"\n", "name=\"gen\"; filename=\"gen.txt\"\n"),
         "\"gen\" must not be a file"},
        {"userfile without a filename", replaced("; filename=\"test.tar.gz\"", ""),
         "\"userfile\" must be a file"},
        {"a part after userfile",
         replaced(toolFormTail(), "\n" + field("nd", "1") + "--" + b + "--\n"),
         "Nothing may follow the file part"},
        {"empty package", toolForm(""), "The uploaded package is empty."},
        {"a preamble", "preamble\n" + good, "does not start with its boundary"},
        {"another boundary",
         replaced("--" + b + "\nContent-Disposition: form-data; name=\"arch\"",
                  "--X" + b.substr(1) +
                      "\nContent-Disposition: form-data; "
                      "name=\"arch\""),
         "\"MAX_FILE_SIZE\" must be a decimal number"},
        {"no Content-Disposition", replaced("Content-Disposition: form-data; name=\"nd\"\n", ""),
         "no Content-Disposition"},
        {"not form-data", replaced("form-data; name=\"nd\"", "attachment; name=\"nd\""),
         "is not form-data with a name"},
        {"no name", replaced("name=\"nd\"", "filename=\"nd\""), "gives no name"},
        {"an unknown header line", replaced("name=\"nd\"\n", "name=\"nd\"\nX-Evil: 1\n"),
         "unexpected header line"},
        {"a malformed header line", replaced("name=\"nd\"\n", "name=\"nd\"\nno colon here\n"),
         "malformed header line"},
        {"header lines too long",
         replaced("name=\"nd\"\n", "name=\"nd\"\nContent-Type: " + std::string(2000, 'a') + "\n"),
         "header lines are too long"},
        {"a value too long", replaced(uname, field("uname", std::string(2000, 'u'))),
         "value of the field \"uname\" is too long"},
        {"boundary not followed by a line end",
         replaced("--" + b + "\nContent", "--" + b + " Content"),
         "followed by neither a line end nor"},
        {"closing delimiter without its line end", good.substr(0, good.size() - 1) + "x",
         "closing delimiter is not followed by a line end"},
        {"a form without parts", "--" + b + "--\n", "The form has no parts."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {size_t{0}, size_t{1}}) {
            Parsed parsed = readForm(c.body, piece);
            // Each case is fed whole and byte by byte, and the expected text must appear in the
            // problem both times.
            EXPECT_NE(parsed.problem.find(c.problem), std::string::npos)
                << "piece " << piece << ": " << parsed.problem;
            EXPECT_NE(parsed.problem, "");
        }
    }
}

TEST(UploadForm, AFormCutShortIsNotDone) {
    const std::string body = toolForm(packageBytes(5000));
    // Whether the cut falls in the head fields, the package or the closing delimiter, a short form
    // stays Running, neither Done nor Failed.
    for (size_t cut : {body.size() - 1, body.size() - 10, body.size() / 2, size_t{30}}) {
        SCOPED_TRACE(cut);
        Parsed parsed = readForm(body.substr(0, cut), 1);
        EXPECT_EQ(parsed.state, MultipartParser::State::Running);
        // Every byte fed is taken: a form cut short leaves nothing unconsumed.
        EXPECT_EQ(parsed.consumed, cut);
    }
}

// formBoundary matches the media type without regard to case and strips quotes from the value. It
// refuses an empty value, a 71-character value, a duplicate boundary parameter and any media type
// other than multipart/form-data.
TEST(FormBoundary, FromTheContentType) {
    struct Case {
        std::string contentType;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=" + kBoundary, kBoundary},
        {"multipart/form-data;boundary=\"a b:c\"", "a b:c"},
        {"Multipart/Form-Data; charset=utf-8; boundary=xyz", "xyz"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
        {"multipart/mixed; boundary=xyz", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        std::string problem;
        EXPECT_EQ(formBoundary(c.contentType, problem), c.boundary);
        // problem is filled exactly when no boundary is returned.
        EXPECT_EQ(problem.empty(), c.boundary.has_value()) << problem;
    }
}

}  // namespace
}  // namespace keldra::service
