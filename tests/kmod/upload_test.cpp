// The upload's form and request head, byte for byte.
#include "kmod/upload.h"

#include <gtest/gtest.h>

namespace keldra {
namespace {

// Builds one form part the way the expected texts are written: a boundary line (the header's
// boundary with two more leading dashes), the field's Content-Disposition line and a blank line,
// all ended by "\n" rather than "\r\n". The value carries its own trailing newline, which is why
// every value below ends in "\n".
std::string part(const std::string& name, const std::string& value) {
    return "-----------------------------4664151417711\nContent-Disposition: form-data; name=\"" +
           name + "\"\n\n" + value;
}

TEST(Upload, FormTextForAPlainRequest) {
    // Going by the expected text, the six fields give the arch text, an optional version,
    // version_major, beta, uname and experimental. With no version and experimental false, neither
    // of those parts is written.
    UploadFields fields{"2\n", std::nullopt, 3, false, "6.1.0-58-amd64", false};
    std::string expected = part("MAX_FILE_SIZE", "450000000\n") + part("arch", "2\n") +
                           part("version_major", "3\n") + part("beta", "0\n") +
                           part("uname", "6.1.0-58-amd64\n") + part("tesk_client", "1\n") +
                           part("gen", "1\n") + part("nd", "1\n") +
                           "-----------------------------4664151417711\nContent-Disposition: "
                           "form-data; name=\"userfile\"; filename=\"test.tar.gz\"\n"
                           "Content-Type: application/x-compressed\n\n";
    EXPECT_EQ(uploadFormText(fields), expected);
    // The package part's head is pinned at 155 bytes, so any change to its wording shifts every
    // declared body length.
    EXPECT_EQ(kPackagePartHead.size(), 155u);
    // The closing is 46 bytes: a newline, the 42-character boundary, the two closing dashes and a
    // final newline.
    EXPECT_EQ(kFormClosing, "\n-----------------------------4664151417711--\n");
    EXPECT_EQ(kFormClosing.size(), 46u);
}

TEST(Upload, OptionalFieldsTakeTheirPlaces) {
    UploadFields fields{"1\n", std::string("5.2.1"), 4, true, "r", true};
    std::string form = uploadFormText(fields);
    // version between arch and version_major, experimental after nd.
    std::string expected = part("MAX_FILE_SIZE", "450000000\n") + part("arch", "1\n") +
                           part("version", "5.2.1\n") + part("version_major", "4\n") +
                           part("beta", "1\n") + part("uname", "r\n") + part("tesk_client", "1\n") +
                           part("gen", "1\n") + part("nd", "1\n") + part("experimental", "1\n");
    // The optional parts take fixed places: version comes between arch and version_major, and
    // experimental comes after nd.
    EXPECT_EQ(form.substr(0, expected.size()), expected);
    // Whatever optional fields are set, the form always ends in exactly kPackagePartHead, so the
    // package bytes follow straight after it.
    EXPECT_EQ(form.substr(expected.size()), kPackagePartHead);
}

TEST(Upload, HeadDeclaresTheBodyUpToTheClosingDelimiter) {
    UploadFields fields{"2\n", std::nullopt, 3, false, "r", false};
    std::string form = uploadFormText(fields);
    // The declared length is the form plus the package plus the closing delimiter: form.size() +
    // 8192 + 46 here. This lets the head be sent before the package is streamed.
    int64_t declared = declaredBodyLength(form.size(), 8192);
    EXPECT_EQ(declared, static_cast<int64_t>(form.size()) + 8192 + 46);
    std::string head = uploadRequestHead("localhost:8443", declared);
    EXPECT_TRUE(head.starts_with("POST /process.php HTTP/1.1\r\nHost: localhost:8443\r\n"));
    EXPECT_NE(head.find("\r\nContent-Type: multipart/form-data; "
                        "boundary=---------------------------4664151417711\r\n"),
              std::string::npos);
    // Content-Length must be the last header, followed by the blank line that ends the head.
    EXPECT_TRUE(
        head.ends_with("\r\nConnection: keep-alive\r\nContent-Type: multipart/form-data; "
                       "boundary=---------------------------4664151417711\r\n"
                       "Content-Length: " +
                       std::to_string(declared) + "\r\n\r\n"));
}

}  // namespace
}  // namespace keldra
