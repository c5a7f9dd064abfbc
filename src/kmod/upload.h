// Uploading the kernel headers package to the build service: one multipart
// form POST to "/process.php", the package streamed from disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldra {

// The boundary of the form's parts.
inline constexpr std::string_view kFormBoundary = "---------------------------4664151417711";
// The last part's head, before the package bytes (155 bytes), and the closing
// delimiter after them (46 bytes).
extern const std::string_view kPackagePartHead;
extern const std::string_view kFormClosing;

// What the form tells the service about the machine and the driver wanted.
struct UploadFields {
    std::string arch;  // the code of the machine, with its own line end
    std::optional<std::string> customVersion;
    int moduleType = 0;
    bool beta = false;
    std::string release;  // the kernel release
    bool experimental = false;
};

// The text parts of the form, the package part's head included: everything
// that goes before the package bytes.
std::string uploadFormText(const UploadFields& fields);

// The request head for a body of `bodyLength` bytes.
std::string uploadRequestHead(std::string_view host, int64_t bodyLength);

// The body length the head declares: the form text, the package and the
// closing delimiter (the two line ends sent after it are not counted).
int64_t declaredBodyLength(size_t formTextLength, int64_t packageSize);

// Posts the package at `packagePath` and reads the service's whole reply
// into `reply`; returns the number of reply bytes. Every failure before the
// reply ends the run.
int uploadHeaderPackage(const std::string& packagePath, std::string& reply);

}  // namespace keldra
