// A test driver for the build conversation, which the tool itself reaches
// only after uploading a header package: it posts a small form to the build
// service's "/process.php" with the tool's own channel, then follows the
// reply with the tool's own conversation code. The options are the tool's
// (--host, --dest, --silent, --debug). Exit status 0 when a module was
// installed, 1 otherwise.
#include <cstdio>
#include <string>

#include "cli/option_parser.h"
#include "core/console.h"
#include "core/setup_options.h"
#include "kmod/module_retrieval.h"
#include "kmod/service_channel.h"

int main(int argc, char** argv) {
    using namespace keldra;
    options().destDir = "/lib/modules/keldra";
    if (parseOptions(argc, argv) == 0) {
        std::fprintf(stderr, "usage: %s [--host H] [--dest DIR] [--silent] [--debug]\n", argv[0]);
        return 2;
    }
    const std::string body = "probe=1\n";
    std::string request = "POST /process.php HTTP/1.0\r\nHost: " + options().buildHost +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string reply;
    if (serviceRequest(request, reply, false) < 0) {
        printLine("No reply from server");
        return 1;
    }
    return followBuildConversation(reply) == 1 ? 0 : 1;
}
