// A benchmark driver for the upload alone, which the tool itself reaches only
// after packing: it posts an existing package to the build service's
// "/process.php" with the tool's own upload code and reads the reply.
//
//   upload_probe PACKAGE [--host H:P] [--silent] [--debug] ...
//
// The options after PACKAGE are the tool's own. Exit status 0 when the
// service answered "HTTP/1.1 302 Found", 1 otherwise, 2 for a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/option_parser.h"
#include "core/setup_options.h"
#include "core/system_identity.h"
#include "kmod/upload.h"

int main(int argc, char** argv) {
    using namespace keldra;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PACKAGE [--host H:P] [--silent] [--debug]\n", argv[0]);
        return 2;
    }
    const std::string package = argv[1];
    // The tool's start-up default for the machine's code, before the options.
    options().arch = fixedField(archCode(systemIdentity().machine), kArchFieldChars);
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    if (parseOptions(static_cast<int>(args.size()) - 1, args.data()) == 0) {
        std::fprintf(stderr, "usage: %s PACKAGE [--host H:P] [--silent] [--debug]\n", argv[0]);
        return 2;
    }
    std::string reply;
    uploadHeaderPackage(package, reply);
    const std::string expected = "HTTP/1.1 302 Found";
    if (reply.compare(0, expected.size(), expected) != 0) {
        std::fprintf(stderr, "unexpected reply: %.80s\n", reply.c_str());
        return 1;
    }
    return 0;
}
