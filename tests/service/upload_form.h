// The upload form byte for byte as keldra-setup composes it: part header
// lines end in a lone LF, each field's value text ends in its own LF, which
// is the line end of the next delimiter, the file part's header is 155
// bytes, the closing delimiter 46, and the request carries two more LF bytes
// after the body that its Content-Length does not count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldra::service::testing {

inline constexpr std::string_view kToolBoundary = "---------------------------4664151417711";

struct ToolFormFields {
    std::string arch = "2\n";  // the tool's arch text keeps its own line end
    std::optional<std::string> version;
    int moduleType = 3;
    int beta = 0;
    std::string release = "6.1.0-58-amd64";
    bool experimental = false;
};

// Everything before the package's bytes.
inline std::string toolFormHead(const ToolFormFields& fields = {}) {
    const std::string boundary(kToolBoundary);
    auto piece = [&](const char* name) {
        return "--" + boundary + "\nContent-Disposition: form-data; name=\"" + name + "\"\n\n";
    };
    std::string form = piece("MAX_FILE_SIZE") + "450000000\n";
    form += piece("arch") + fields.arch;
    if (fields.version) {
        form += piece("version") + *fields.version + "\n";
    }
    form += piece("version_major") + std::to_string(fields.moduleType) + "\n";
    form += piece("beta") + std::to_string(fields.beta) + "\n";
    form += piece("uname") + fields.release + "\n";
    form += piece("tesk_client") + "1\n";
    form += piece("gen") + "1\n";
    form += piece("nd") + "1\n";
    if (fields.experimental) {
        form += piece("experimental") + "1\n";
    }
    form += "--" + boundary +
            "\nContent-Disposition: form-data; name=\"userfile\"; filename=\"test.tar.gz\"\n"
            "Content-Type: application/x-compressed\n\n";
    return form;
}

inline std::string toolFormTail() { return "\n--" + std::string(kToolBoundary) + "--\n"; }

// The whole body: what the Content-Length counts.
inline std::string toolForm(const std::string& package, const ToolFormFields& fields = {}) {
    return toolFormHead(fields) + package + toolFormTail();
}

// The request head as the tool sends it, for a body of `length` bytes.
inline std::string toolUploadHead(uint64_t length, const std::string& host = "keldra-build") {
    return "POST /process.php HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.0.3) "
           "Gecko/2008092417 Firefox/3.0.3\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Language: en-us,en;q=0.5\r\nAccept-Encoding: gzip,deflate\r\n"
           "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\nKeep-Alive: 300\r\n"
           "Connection: keep-alive\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(kToolBoundary) + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// The whole upload: head, body and the two extra LF bytes.
inline std::string toolUpload(const std::string& form) {
    return toolUploadHead(form.size()) + form + "\n\n";
}

}  // namespace keldra::service::testing
