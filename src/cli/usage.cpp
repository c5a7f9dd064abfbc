/*
 * Prints the tool's fixed texts: a version banner, a usage listing whose option groups depend on
 * which components are found on disk, and the notices that ask for an agent, server or console
 * restart. printUsage runs all five component tests first, then prints the banner, picks a
 * heading, and adds the agent options (with parts hidden for some components) and the server
 * options. Every line goes through consolePrint, so each one is flushed as it is written. The
 * banner takes whatever name setProgramName has stored, and the name is empty until then.
 */
#include "cli/usage.h"

#include "core/components.h"
#include "core/console.h"
#include "core/program_name.h"

namespace keldra {
namespace {

// The version parts the banner prints as major.minor.patch and build.
constexpr int kVersionMajor = 3;
constexpr int kVersionMinor = 12;
constexpr int kVersionPatch = 1;
constexpr int kVersionBuild = 14637;
constexpr const char* kBuildDate = "2011/07/13 14:33:22";

// Each text is passed as an argument to a "%s" format, so a '%' inside it prints as it stands;
// each text carries its own newline.
void printLines(std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
        consolePrint("%s", line);
    }
}

}  // namespace

void printVersionBanner() {
    consolePrint(
        "%s (Keldra Backup Setup/Custom kernel installer) %d.%d.%d build %d\nBuild Date: %s\n"
        "Copyright (c) Keldra Software. All rights reserved.\n",
        programName(), kVersionMajor, kVersionMinor, kVersionPatch, kVersionBuild, kBuildDate);
    // printLine appends the newline, so the separator ends the banner on a line of its own.
    printLine("---");
}

void printUsage() {
    // Each test is a stat of a fixed path, and isBuagentInstalled already returns false when the
    // agent or server program exists.
    bool buagent = isBuagentInstalled();
    bool lumo = isLumoInstalled();
    bool server = isServerInstalled();
    bool agent = isAgentInstalled();
    bool console = isConsoleInstalled();

    printVersionBanner();
    // The backupdriver heading is shown only when buagent is the only one of buagent, lumo, server
    // and agent that is found. For example, buagent and lumo both present gives the lumo heading;
    // the console is not considered here.
    if (buagent && !lumo && !server && !agent) {
        consolePrint("Builds backupdriver kernel modules\n");
    } else {
        consolePrint("Builds lumo kernel modules\n");
    }
    printLines({"\t--version\n", "\t--help\n"});

    // Agent options are shown when any of buagent, lumo or agent is found.
    if (buagent || lumo || agent) {
        printLines({
            "Agent options:\n",
            "--------------\n",
            "\t--get-module           : Retrieve a kernel module\n",
            "\t--no-scripts           : Dont run internal scripts for kernel module\n",
            "\t--tarball-only <file>  : Build a tarball only\n",
            "\t--custom-version [major].[minor].[build]-[release]\n",
            "\t--experimental         : Get an experimental driver\n",
            "\t--module-type [lumo|backupdriver]\n",
            "\t--dest <destination>   : Destination for the kernel module\n",
            "\t--kernel-dir <source>  : Specify the kernel directory\n",
            "\t--test-connection      : Tests the connection to the servers\n",
            "\t--no-binary            : build everything, dont use a pre-built binary module\n",
            "\t--binary-only          : Get a binary module only, dont build a module from "
            "headers\n",
            "\t--silent               : Operate silently\n",
        });
        // The agent port and bind address options are hidden whenever lumo is found.
        if (!lumo) {
            printLines({
                "\t--agent-port           : Set the port that the agent listens on\n",
                "\t--agent-bind-addr      : Set the bind address for the agent\n",
                "\t--get-agent-bind-addr  : Get the bind address for the agent\n",
            });
        }
        // Every agent section lists --beta, whichever component caused the section to be shown.
        consolePrint("\t--beta                 : Retrieve a beta driver (if it exists)\n");
        // Inside this section, neither buagent nor lumo leaves only the agent, so the key options
        // are shown for an agent install alone.
        if (!buagent && !lumo) {
            printLines({
                "\t--get-key <url>        : Retrieve a key from a orvixserver\n",
                "\tValid Key urls:\n",
                "\t\thttps://<server>:<port>\n",
                "\t\thttps://<server>\n",
                "\t\thttp://<server>:<port>\n",
                "\t\thttp://<server>\n",
                "\t\t<server>:<port> (http assumed)\n",
                "\t\t<server>        (http assumed)\n",
                "\t--remove-key <name>    : Remove a key\n",
                "\t--list-keys            : Lists all installed keys\n",
                "\t--stdin-key            : Enters a key from stdin\n",
                "\t--key-filename <name>  : The name of the key file. Generated if none "
                "specified\n",
            });
        }
    }

    // Server options appear for a server or a console install, and can appear together with the
    // agent options.
    if (server || console) {
        printLines({
            "Server options:\n",
            "---------------\n",
            "\t--user <username>      : Sets the username for the orvix server\n",
            "\t--pass <password>      : Sets the password for the orvix server\n",
            "\t--http-port <port>     : Sets the http port for the orvix server\n",
            "\t--https-port <port>    : Sets the https port for the orvix server\n",
            "\t--force <port>         : Force setting of values\n",
            "\t--get-https-port       : Returns the currently configured https port\n",
            "\t--get-http-port        : Returns the currently configured http port\n",
            "\t--set-max-mem          : Sets the maximum memory the server should acquire\n",
            "\t              Ex: --max-mem 256m : Allocates 256 megabytes for the server\n",
            "\t                  --max-mem 1g   : Allocates   1 gigabyte for the server\n",
        });
    }
}

// The same fixed text is printed whatever is installed.
void printAgentRestartNotice() {
    consolePrint("The Keldra Orvix Agent must be restarted for these changes to take effect\n");
    consolePrint("Use '/etc/init.d/orvix-agent restart' to restart.\n");
}

// The console test wins: with both console and server present, only the console notice is printed.
void printServerRestartNotice() {
    if (isConsoleInstalled()) {
        consolePrint(
            "The Keldra Enterprise Console must be restarted for these changes to take effect\n");
        consolePrint("Use '/etc/init.d/orvix-console restart' to restart.\n");
    } else {
        consolePrint(
            "The Keldra Orvix Server must be restarted for these changes to take effect\n");
        consolePrint("Use '/etc/init.d/orvix-server restart' to restart.\n");
    }
}

}  // namespace keldra
