// A loop that starts the tool, kills it at a random moment of its file
// handling and checks what it leaves: each file holds its old or its new
// content byte for byte (never a mixture, never nothing), and no temporary
// file is left. SIGKILL leaves no chance to clean up, so this holds only
// when new content is written to an unnamed file that gets a name once it
// is complete; SIGTERM, SIGINT and SIGHUP remove whatever has a name. The
// one exception, a kill between naming the complete file and renaming it
// over the old one, is checked for what it must be.
//
// KELDRA_KILL_RUNS (runs per case, default 200) and KELDRA_KILL_SECONDS
// (time per case, default 30) allow a longer run.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sandbox.h"

namespace e2e {

struct KillCase {
    const char* what;
    Host host;
    std::string dir;                             // where the files are
    std::map<std::string, std::string> before;  // files laid out before each run
    std::vector<std::string> args;
    std::string input;
    // For a file whose new content differs from run to run (a compressed
    // archive stamped with the time): true when `content` is a whole new
    // file. Without it the new content is that of a first complete run.
    std::function<bool(Sandbox&, const std::string& content)> wholeNewContent = {};
};

// The loop, in a sandbox the caller has made ready (the host laid out, any
// service the tool needs started); `input` is written to a scratch file for
// the tool's standard input. `share` divides the runs and the time between
// several calls of one test.
void killAtRandomIn(Sandbox& sb, const KillCase& c, int sig, long share = 1);

}  // namespace e2e
