// The key directory end to end: --stdin-key, --list-keys and --remove-key
// on a real conf/server.allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "sandbox.h"

namespace {

using e2e::Result;
using e2e::Sandbox;

// The base directory the tool is given by default; the key directory hangs below it. Runs with
// --dev-test-paths move the base, so /tmp/nowhere gives /tmp/nowhere/conf/server.allow.
const std::string kBase = "/usr/sbin/keldra";
const std::string kKeyDir = kBase + "/conf/server.allow";
// Starts at the quote that closes the name, so an expected refusal is built as "Invalid key name
// '" + name + kNameRule + the step's own failure line.
const std::string kNameRule =
    "': a key name must be a file name without '/' or control characters (and not empty, '.', "
    "'..' or of the form '.keldra-XXXXXX')\n";

// Every test starts here: an agent host with an empty key directory.
void agentWithKeyDir(Sandbox& sb) {
    sb.host(e2e::Host::Agent);
    sb.mkdirs(kKeyDir);
}

// The listing's lines: heading, the names (sorted here), count line.
struct Listing {
    std::string heading;
    std::vector<std::string> names;
    std::string count;
};
// The first line becomes the heading. Each tab-led line becomes a name without its tab. Any other
// line overwrites count, so the last one wins. For "Installed keys:\n\tb\n\ta\n2 keys installed\n"
// this gives {"a","b"} and "2 keys installed".
Listing parseListing(const std::string& out) {
    Listing listing;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, listing.heading);
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '\t') {
            listing.names.push_back(line.substr(1));
        } else {
            listing.count = line;
        }
    }
    // Sorted so that the comparisons do not depend on the order in which the tool reads the
    // directory.
    std::sort(listing.names.begin(), listing.names.end());
    return listing;
}

TEST(KeysStore, StdinKeyIsSavedWithUnixLineEnds) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        struct Case {
            std::string input;
            std::string saved;
        };
        // Each CRLF becomes LF, but a CR without LF is kept. Empty input saves an empty file.
        // 4,095 bytes is the largest size accepted; 4,096 is refused in StdinKeyRefusals.
        const Case cases[] = {
            {"-----BEGIN PUBLIC KEY-----\r\nMFkw\r\n-----END PUBLIC KEY-----\r\n",
             "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"},
            {"lone\rcarriage return\r", "lone\rcarriage return\r"},
            {"", ""},  // empty input: an empty key
            {std::string(4095, 'k'), std::string(4095, 'k')},
        };
        for (const Case& c : cases) {
            // Only 40 characters, so the 4,095-byte case stays readable in a failure trace.
            SCOPED_TRACE(c.input.substr(0, 40));
            Result r = sb.run({"--stdin-key", "--key-filename", "typed"}, c.input);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "Key 'typed' successfully installed.\n");
            EXPECT_EQ(sb.read(kKeyDir + "/typed"), c.saved);
            EXPECT_EQ(sb.mode(kKeyDir + "/typed"), 0400u);
            // Removed so that each case creates the key afresh rather than replacing the previous
            // one.
            sb.remove(kKeyDir + "/typed");
        }
        // The trace shows each line read, the empty read at the end included.
        Result traced = sb.run({"--debug", "--stdin-key", "--key-filename", "t"}, "ab\ncd\n");
        // Each "got:" entry holds the line read with its own newline, then the trace's newline. A
        // last "got:" with nothing marks the end of input. "Returning:" shows the joined key.
        EXPECT_NE(traced.out.find("debug: got: ab\n\ndebug: got: cd\n\ndebug: got: \n"
                                  "debug: Returning: ab\ncd\n\n"),
                  std::string::npos)
            << traced.out;

        // --silent hides the success line only.
        Result silent = sb.run({"--silent", "--stdin-key", "--key-filename", "quiet"}, "k\n");
        EXPECT_EQ(silent.status, 0);
        EXPECT_EQ(silent.out, "");
        EXPECT_EQ(sb.read(kKeyDir + "/quiet"), "k\n");
    });
}

TEST(KeysStore, StdinKeyRefusals) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        sb.write(kKeyDir + "/typed", "old key\n", 0400);

        // One byte past the 4,095 that were saved above; the old key must survive.
        Result tooLarge = sb.run({"--stdin-key", "--key-filename", "typed"}, std::string(4096, 'k'));
        EXPECT_EQ(tooLarge.status, 1);
        // The message goes to standard output with no newline after its last line, and standard
        // error stays empty.
        EXPECT_EQ(tooLarge.out, "Key entered is too large\nNo key data entered");
        EXPECT_EQ(tooLarge.err, "");

        Result noName = sb.run({"--stdin-key"}, "k\n");
        EXPECT_EQ(noName.status, 1);
        EXPECT_EQ(noName.out, "--stdin-key requires --key-filename as an argument\n");

        // The empty name is refused like the rest, and it is quoted as given, which gives "''".
        for (const char* name : {"../agent_config", "..", ".", "a/b", ""}) {
            SCOPED_TRACE(name);
            Result r = sb.run({"--stdin-key", "--key-filename", name}, "k\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Invalid key name '" + std::string(name) + kNameRule +
                                 "Failed to save key file\n");
            EXPECT_EQ(r.err, "");
        }
        // After all the refusals, the old key is untouched and "../agent_config" did not create a
        // file beside the key directory.
        EXPECT_EQ(sb.list(kKeyDir), std::vector<std::string>{"typed"});
        EXPECT_EQ(sb.read(kKeyDir + "/typed"), "old key\n");
        EXPECT_FALSE(sb.exists(kBase + "/conf/agent_config"));
    });
}

// Runs the tool through a shell, so that its standard input can be a
// directory, closed or endless; bounded in time, since an input that never
// ends must not hold the test up.
Result runWithInput(Sandbox& sb, const std::string& args, const std::string& redirection) {
    // The script's $0 is toolPath(), the argument after it. The args and the redirection are
    // spliced into the script unquoted, so the args split at spaces. exec hands the shell's
    // process to timeout, which sends SIGKILL after 30 seconds.
    return sb.runProgram({"/bin/sh", "-c",
                          "exec timeout -s KILL 30 \"$0\" " + args + " " + redirection,
                          e2e::toolPath()});
}

TEST(KeysStore, StdinKeyThatCannotBeReadLeavesTheKeyAlone) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        sb.write(kKeyDir + "/prod", "trusted key\n", 0400);
        // The length is given because the literal holds a zero byte; built from the pointer alone,
        // the string would stop at "AB".
        sb.write("/tmp/zero-inside", std::string("AB\0CD\nEF\n", 9));
        const std::string noKey = "No key data entered";
        struct Case {
            const char* what;
            std::string redirection;
            std::string out;
        };
        // "< /" makes the read fail on a directory, and "<&-" starts the tool with no descriptor
        // 0. /dev/zero never ends, and the zero byte is what gets reported, not the size.
        const Case cases[] = {
            {"a directory", "< /",
             "Could not read the key from standard input: Is a directory\n" + noKey},
            {"closed", "<&-",
             "Could not read the key from standard input: Bad file descriptor\n" + noKey},
            {"endless zero bytes", "< /dev/zero", "Key entered holds a zero byte\n" + noKey},
            {"a zero byte inside", "< /tmp/zero-inside", "Key entered holds a zero byte\n" + noKey},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Result r = runWithInput(sb, "--stdin-key --key-filename prod", c.redirection);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.status, 1);
            // In every case the trusted key keeps its content and nothing else appears in the
            // directory.
            EXPECT_EQ(sb.read(kKeyDir + "/prod"), "trusted key\n");
            EXPECT_EQ(sb.list(kKeyDir), std::vector<std::string>{"prod"});
        }
        // The limit counts bytes: 2,047 two-byte characters and one more byte
        // make 4,095 bytes; one more character is too many.
        std::string accented;
        // 2,047 pairs make 4,094 bytes; "k" brings that to 4,095, which fits, and a further pair
        // makes 4,096, which does not.
        for (int i = 0; i < 2047; ++i) {
            accented += "\xc3\xa9";
        }
        Result fits = sb.run({"--stdin-key", "--key-filename", "prod"}, accented + "k");
        EXPECT_EQ(fits.status, 0);
        EXPECT_EQ(sb.read(kKeyDir + "/prod"), accented + "k");
        Result over = sb.run({"--stdin-key", "--key-filename", "prod"}, accented + "\xc3\xa9");
        EXPECT_EQ(over.status, 1);
        EXPECT_EQ(over.out, "Key entered is too large\n" + noKey);
        // The refused write leaves the key saved just before it.
        EXPECT_EQ(sb.read(kKeyDir + "/prod"), accented + "k");
    });
}

TEST(KeysStore, KeyNamesWithControlCharactersAreRefused) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        struct Case {
            std::string name;
            std::string shown;
        };
        // Each control byte is shown as \x with two lowercase hex digits, so 0x0a in "a\nb"
        // becomes "a\x0ab", and 0x7f is treated the same way. Printable bytes pass through as they
        // are.
        const Case cases[] = {
            {"a\nb", "a\\x0ab"},
            {"c\rd", "c\\x0dd"},
            {"\x1b[31mred", "\\x1b[31mred"},
            {"del\x7f", "del\\x7f"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.shown);
            Result r = sb.run({"--stdin-key", "--key-filename", c.name}, "k\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Invalid key name '" + c.shown + kNameRule + "Failed to save key file\n");
            // Removal applies the same name rule, and nothing exists to remove in any case.
            Result removal = sb.run({"--remove-key", c.name});
            EXPECT_EQ(removal.status, 1);
        }
        EXPECT_TRUE(sb.list(kKeyDir).empty());
        // A name made by other means is listed without its control characters.
        sb.write(kKeyDir + "/esc\x1b[2Jape", "k\n", 0400);
        Result listed = sb.run({"--list-keys"});
        EXPECT_EQ(listed.out, "Installed keys:\n\tesc\\x1b[2Jape\n1 keys installed\n");
    });
}

TEST(KeysStore, TheLongestKeyNamesCanBeSavedAndReplaced) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        // 255 is the longest file name that common Linux file systems take. Each length is saved
        // twice, so the second run replaces an existing key of that length.
        for (size_t length : {249u, 250u, 255u}) {
            SCOPED_TRACE(length);
            std::string name(length, 'n');
            for (const char* key : {"first\n", "second\n"}) {
                Result r = sb.run({"--stdin-key", "--key-filename", name}, key);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, "Key '" + name + "' successfully installed.\n");
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(sb.read(kKeyDir + "/" + name), key);
            }
            // Only the key itself remains after the replacement, with no other entry left beside
            // it.
            EXPECT_EQ(sb.list(kKeyDir), std::vector<std::string>{name});
            sb.remove(kKeyDir + "/" + name);
        }
    });
}

TEST(KeysStore, ReplacingAKeyIsAllOrNothing) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        // A replaced key keeps its mode.
        sb.write(kKeyDir + "/shared", "old\n", 0444);
        EXPECT_EQ(sb.run({"--stdin-key", "--key-filename", "shared"}, "new\n").status, 0);
        EXPECT_EQ(sb.read(kKeyDir + "/shared"), "new\n");
        EXPECT_EQ(sb.mode(kKeyDir + "/shared"), 0444u);

        // A full disk leaves the old key whole and no temporary file.
        std::string full = "/tmp/full";
        // A tmpfs sized by mountTmpfs so that the 4,000-byte key cannot be written in full.
        sb.mountTmpfs(full, 4096);
        sb.mkdirs(full + "/conf/server.allow");
        sb.write(full + "/conf/server.allow/k", "old key\n", 0400);
        Result r = sb.run({"--dev-test-paths", full, "--stdin-key", "--key-filename", "k"},
                          std::string(4000, 'n'));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Failed to write outfile '" + full +
                             "/conf/server.allow/k':No space left on device\nFailed to save key file\n");
        // Standard error gets its own short "write <path>: <error>" line besides the message on
        // standard output.
        EXPECT_EQ(r.err, "write " + full + "/conf/server.allow/k: No space left on device\n");
        EXPECT_EQ(sb.read(full + "/conf/server.allow/k"), "old key\n");
        EXPECT_EQ(sb.list(full + "/conf/server.allow"), std::vector<std::string>{"k"});

        // A read-only key directory: nothing can be created in it.
        sb.remountReadOnly(kKeyDir);
        Result ro = sb.run({"--stdin-key", "--key-filename", "shared"}, "newer\n");
        EXPECT_EQ(ro.status, 1);
        EXPECT_EQ(ro.out, "Failed to open outfile '" + kKeyDir +
                              "/shared':Read-only file system\nFailed to save key file\n");
        EXPECT_EQ(ro.err, "open " + kKeyDir + "/shared: Read-only file system\n");
        EXPECT_EQ(sb.read(kKeyDir + "/shared"), "new\n");

        // No key directory at all.
        Result missing = sb.run({"--dev-test-paths", "/tmp/nowhere", "--stdin-key", "--key-filename", "k"},
                                "k\n");
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.out, "Failed to open outfile '/tmp/nowhere/conf/server.allow/k':No such file "
                               "or directory\nFailed to save key file\n");
        EXPECT_EQ(missing.err, "open /tmp/nowhere/conf/server.allow/k: No such file or directory\n");
    });
}

TEST(KeysStore, ListingSkipsLinksAndDotEntries) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        sb.write(kKeyDir + "/10.0.0.1", "key\n", 0400);
        sb.write(kKeyDir + "/backup-server", "key\n", 0400);
        sb.mkdirs(kKeyDir + "/subdir");
        sb.symlink(kKeyDir + "/10.0.0.1", kKeyDir + "/link");
        // Neither link is listed, a link to a real key included, while the subdirectory is.
        sb.symlink("/nonexistent", kKeyDir + "/dangling");

        // --silent does not hide the listing.
        for (bool silent : {false, true}) {
            Result r = silent ? sb.run({"--silent", "--list-keys"}) : sb.run({"--list-keys"});
            EXPECT_EQ(r.status, 0);
            Listing listing = parseListing(r.out);
            EXPECT_EQ(listing.heading, "Installed keys:");
            EXPECT_EQ(listing.names, (std::vector<std::string>{"10.0.0.1", "backup-server", "subdir"}));
            EXPECT_EQ(listing.count, "3 keys installed");
            // parseListing would accept the count line anywhere; this checks it comes last and
            // ends with a newline.
            EXPECT_TRUE(r.out.ends_with("\n3 keys installed\n"));
        }

        // With no key directory, the heading and a zero count still follow the failure message,
        // but the status is 1.
        Result empty = sb.run({"--dev-test-paths", "/tmp/empty", "--list-keys"});
        EXPECT_EQ(empty.status, 1);
        EXPECT_EQ(empty.out, "Failed to open key dir '/tmp/empty/conf/server.allow'.\n"
                             "Installed keys:\n0 keys installed\n");
        EXPECT_EQ(empty.err, "");
    });
}

TEST(KeysStore, Removal) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        sb.write(kKeyDir + "/old-server", "key\n", 0400);
        sb.write(kKeyDir + "/other", "key\n", 0400);
        // The file that "../agent_config" would reach from the key directory; its content must
        // never change.
        sb.write(kBase + "/conf/agent_config", "LocalPort=1167\n");

        Result removed = sb.run({"--remove-key", "old-server"});
        EXPECT_EQ(removed.status, 0);
        EXPECT_EQ(removed.out, "Key successfully deleted.\n");
        EXPECT_EQ(sb.list(kKeyDir), std::vector<std::string>{"other"});

        Result silent = sb.run({"--silent", "--remove-key", "other"});
        EXPECT_EQ(silent.status, 0);
        EXPECT_EQ(silent.out, "");
        EXPECT_TRUE(sb.list(kKeyDir).empty());

        // --silent does not hide a failure: the key was removed above.
        Result absent = sb.run({"--silent", "--remove-key", "old-server"});
        EXPECT_EQ(absent.status, 1);
        EXPECT_EQ(absent.out, "Failed to delete key.\n");

        for (const char* name : {"../agent_config", "..", "."}) {
            SCOPED_TRACE(name);
            Result r = sb.run({"--remove-key", name});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Invalid key name '" + std::string(name) + kNameRule + "Failed to delete key.\n");
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(sb.read(kBase + "/conf/agent_config"), "LocalPort=1167\n");
        EXPECT_TRUE(sb.exists(kKeyDir));

        // A link whose target is gone names no key.
        sb.symlink("/nowhere", kKeyDir + "/dangling");
        // A dangling link is not removed, and it still exists afterwards.
        EXPECT_EQ(sb.run({"--remove-key", "dangling"}).out, "Failed to delete key.\n");
        EXPECT_TRUE(sb.exists(kKeyDir + "/dangling"));

        // Saving under a name that is a link replaces the link; what it
        // pointed to outside the key directory stays as it was.
        sb.symlink(kBase + "/conf/agent_config", kKeyDir + "/linked");
        Result linked = sb.run({"--stdin-key", "--key-filename", "linked"}, "key\n");
        EXPECT_EQ(linked.status, 0);
        EXPECT_EQ(sb.read(kBase + "/conf/agent_config"), "LocalPort=1167\n");
        EXPECT_EQ(sb.read(kKeyDir + "/linked"), "key\n");
        // The result is a new 0400 file, not the link's target mode.
        EXPECT_EQ(sb.mode(kKeyDir + "/linked"), 0400u);

        // A subdirectory is listed but is no key file to remove.
        sb.mkdirs(kKeyDir + "/subdir");
        // A subdirectory cannot be removed as a key, and it stays in place.
        EXPECT_EQ(sb.run({"--remove-key", "subdir"}).out, "Failed to delete key.\n");
        EXPECT_TRUE(sb.exists(kKeyDir + "/subdir"));
    });
}

TEST(KeysStore, KeyOperationsRunInTheirOrder) {
    e2e::inSandbox([](Sandbox& sb) {
        agentWithKeyDir(sb);
        sb.write(kKeyDir + "/old", "key\n", 0400);
        // The options are given as remove, list, save, but they run as save, list, remove.
        Result r = sb.run({"--remove-key", "old", "--list-keys", "--stdin-key", "--key-filename", "new"},
                          "typed key\n");
        EXPECT_EQ(r.status, 0);
        // The key from standard input first, then the listing (which still
        // shows "old"), then the removal.
        const std::string first = "Key 'new' successfully installed.\n";
        const std::string last = "Key successfully deleted.\n";
        ASSERT_TRUE(r.out.starts_with(first) && r.out.ends_with(last)) << r.out;
        // The listing is whatever lies between the save message and the removal message.
        Listing listing = parseListing(r.out.substr(first.size(), r.out.size() - first.size() - last.size()));
        EXPECT_EQ(listing.heading, "Installed keys:");
        EXPECT_EQ(listing.names, (std::vector<std::string>{"new", "old"}));
        EXPECT_EQ(listing.count, "2 keys installed");
        // In the end "old" is gone and the saved key remains.
        EXPECT_EQ(sb.list(kKeyDir), std::vector<std::string>{"new"});
    });
}

}  // namespace
