// Real module builds through the real keldra-buildd: a package made from
// Debian's kernel headers the way the tool makes it, uploaded with the
// tool's exact form, followed through the status pages to a module that
// modinfo reads; uploads for one kernel sharing one build; the cache
// answering afterwards; and hostile packages failing their own builds while
// the service serves on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "buildd_harness.h"
#include "test_package.h"
#include "upload_form.h"
#include "util/md5_hex.h"

namespace {

using buildd::Buildd;
using buildd::Client;
using buildd::Exchange;
using buildd::exchange;
using buildd::makePki;
using buildd::parseReply;
using buildd::toolGet;
using e2e::Sandbox;
using keldra::service::testing::Member;
using keldra::service::testing::toolForm;
using keldra::service::testing::toolUpload;

using buildd::kCache;
using buildd::kWork;

// A site that builds the sample module.
std::vector<std::string> buildArgs(const buildd::Pki& pki, std::vector<std::string> more = {}) {
    // The sample driver source comes first and any extra options follow it; siteArgs then
    // completes the list with pki.
    std::vector<std::string> args{"--module-source",
                                  std::string(KELDRA_SOURCE_DIR) + "/service/sample-driver"};
    args.insert(args.end(), more.begin(), more.end());
    return buildd::siteArgs(pki, args);
}

std::string md5Of(const std::string& text) {
    // The service names a kernel by this hex MD5 of its version line, both in log lines and in the
    // cache path, as the tests below check.
    return keldra::md5Hex(text.data(), static_cast<int>(text.size()));
}

// The newest Debian headers tree of this machine with a release of its own.
std::string debianHeadersTree(std::string& release) {
    std::vector<std::string> trees;
    std::error_code error;
    // The error_code form yields no entries instead of throwing when /usr/src is missing, which
    // leads to the skip.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/src", error)) {
        std::string path = entry.path().string();
        // Shared "-common" trees, and trees without a generated release header or a Makefile, are
        // passed over.
        if (path.find("/linux-headers-") != std::string::npos && !path.ends_with("-common") &&
            std::filesystem::exists(path + "/include/generated/utsrelease.h") &&
            std::filesystem::exists(path + "/Makefile")) {
            trees.push_back(path);
        }
    }
    if (trees.empty()) {
        return {};
    }
    // Newest means last in plain string order.
    std::sort(trees.begin(), trees.end());
    std::string header = buildd::readFile(trees.back() + "/include/generated/utsrelease.h");
    // The release is the text between the first two double quotes, so "#define UTS_RELEASE
    // \"9.9.9-keldra-test\"" gives 9.9.9-keldra-test.
    size_t start = header.find('"') + 1;
    release = header.substr(start, header.find('"', start) - start);
    return trees.back();
}

// Packs `tree` with the command line the tool runs for --kernel-dir: the
// version line stands in for the client's /proc/version.
std::string packLikeTheTool(Sandbox& sb, const std::string& tree, const std::string& versionLine,
                            const std::string& dir) {
    sb.mkdirs(dir);
    const std::string tar = dir + "/kernel-headers.tar";
    // Archives the four directories, following links. It then appends every Kconfig, Makefile,
    // .config, Module.symvers and asm-offsets.s the tree holds, then a tmp directory holding the
    // version line, and finally gzips the archive.
    const std::string script =
        "(cd " + tree + " && tar -chf '" + tar +
        "'  ./include ./scripts ./security ./arch; find . -follow \\( -name 'Kconfig*' -o -name "
        "'Makefile*' -o -name '.config' -o -name 'Module.symvers' -o -name 'asm-offsets.s' \\) "
        "-print0 | xargs -0 tar -uhf '" +
        tar + "'; mkdir " + dir + "/tmp && cd " + dir + " && printf '%s\\n' \"$1\" > " + dir +
        "/tmp//keldra-proc-version-dont-use && tar -uhf '" + tar + "' ./tmp; gzip '" + tar +
        "') 2>/dev/null";
    // The version line arrives as $1 ("sh" fills $0), so its spaces and parentheses reach printf
    // without shell quoting; the subshell's status is that of its last command, gzip.
    e2e::Result packed = sb.runProgram({"/bin/sh", "-c", script, "sh", versionLine});
    EXPECT_EQ(packed.status, 0) << packed.err;
    return buildd::readFile(tar + ".gz");
}

// Reads a page's "<!-- NAME: value -->" comment. The 7 characters skipped beyond the name are the
// 5 of "<!-- " and the 2 of ": ", so "<!-- STATUS: Queued -->" gives "Queued". A missing marker
// gives an empty string.
std::string comment(const std::string& body, const std::string& marker) {
    size_t start = body.find("<!-- " + marker + ": ");
    if (start == std::string::npos) {
        return "";
    }
    start += marker.size() + 7;
    return body.substr(start, body.find(" -->", start) - start);
}

// An upload and the pages that followed it until one without a status.
struct Followed {
    // The job id taken from the upload's redirect.
    std::string job;
    std::vector<std::string> statuses;  // each status page's STATUS, in order
    // Each status page's PERCENT, kept in step with statuses.
    std::vector<int> percents;
    // The reply that ended the following: a non-200 answer or a page with no STATUS comment.
    buildd::Reply last;
};

// Uploads `form` as the tool does, then asks for the status page as often
// as the tool would (quicker) until the answer is no status page, for two
// minutes at most.
Followed uploadAndFollow(int port, const Client& client, const std::string& form) {
    Followed followed;
    buildd::Reply accepted = parseReply(exchange(port, client, toolUpload(form)).reply);
    EXPECT_EQ(accepted.statusLine, "HTTP/1.1 302 Found") << accepted.body;
    std::string location = accepted.header("Location");
    // The job id is everything after the first "=" of the redirect target.
    followed.job = location.substr(location.find('=') + 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        buildd::Reply page = parseReply(exchange(port, client, toolGet(location)).reply);
        std::string status = comment(page.body, "STATUS");
        // A redirect to the download, or a failure page without STATUS, ends the job's pages.
        if (page.statusLine != "HTTP/1.1 200 OK" || status.empty()) {
            followed.last = page;
            return followed;
        }
        // Each status page must name its own address and an average time.
        EXPECT_EQ(comment(page.body, "URL"), location);
        EXPECT_FALSE(comment(page.body, "AVGTIME").empty());
        followed.statuses.push_back(status);
        followed.percents.push_back(std::stoi(comment(page.body, "PERCENT")));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // At the deadline the job counts as a failure, and last stays empty.
    ADD_FAILURE() << "job " << followed.job << " did not end within two minutes";
    return followed;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    // Each search starts one past the last match, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(RealBuilds, OneBuildForTwoUploadsThenTheCache) {
    std::string release;
    const std::string tree = debianHeadersTree(release);
    // Without Debian headers on this machine there is no real tree to pack.
    if (tree.empty()) {
        GTEST_SKIP() << "no Debian kernel headers under /usr/src (apt-get install "
                        "linux-headers-amd64)";
    }
    e2e::inSandbox([&](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        // The version line stands in for the client's /proc/version; its MD5 is the kernel key
        // that the build, cache and log lines below are checked against.
        const std::string line = "Linux version " + release +
                                 " (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) "
                                 "12.2.0, GNU ld 2.40) #1 SMP PREEMPT_DYNAMIC Debian";
        const std::string form = toolForm(packLikeTheTool(sb, tree, line, "/tmp/pack"));
        Buildd service;
        ASSERT_TRUE(service.start(buildArgs(pki)));
        Client client{pki.clientPem, pki.caPem};

        // Two clients with the same kernel upload at once.
        Followed first;
        Followed second;
        // The second upload runs on another thread while the first runs here, both with the same
        // package and client, so both jobs ask about one kernel at the same time.
        std::thread other([&] { second = uploadAndFollow(service.port(), client, form); });
        first = uploadAndFollow(service.port(), client, form);
        other.join();

        const std::vector<std::string> stages{"Queued", "Unpacking kernel headers",
                                              "Compiling module"};
        // Both jobs pass only through the listed stages, their percentages never fall, and each
        // ends with a redirect to its own download.
        for (const Followed* followed : {&first, &second}) {
            SCOPED_TRACE(followed->job);
            for (const std::string& status : followed->statuses) {
                EXPECT_NE(std::find(stages.begin(), stages.end(), status), stages.end()) << status;
            }
            EXPECT_TRUE(std::is_sorted(followed->percents.begin(), followed->percents.end()));
            EXPECT_EQ(followed->last.statusLine, "HTTP/1.1 302 Found") << followed->last.body;
            EXPECT_EQ(followed->last.header("Location"), "/download.php?job=" + followed->job);
        }
        // Only the first job is required to have shown at least one status page.
        EXPECT_FALSE(first.statuses.empty());

        std::string modules[2];
        // A download hands over the module as backupdriver.ko, with a length matching its body,
        // and removes the job's work directory.
        for (int i = 0; i < 2; ++i) {
            const std::string& job = (i == 0 ? first : second).job;
            buildd::Reply download = parseReply(
                exchange(service.port(), client, toolGet("/download.php?job=" + job)).reply);
            EXPECT_EQ(download.header("Content-Disposition"),
                      "attachment; filename=backupdriver.ko");
            EXPECT_EQ(download.header("Content-Length"), std::to_string(download.body.size()));
            modules[i] = download.body;
            EXPECT_FALSE(sb.exists(kWork + "/jobs/" + job));
        }
        // Equal bytes from both jobs, together with one build in the log below, show the second
        // job got the first one's module.
        EXPECT_TRUE(modules[0] == modules[1]);
        sb.write("/tmp/backupdriver.ko", modules[0]);
        e2e::Result info = sb.runProgram({"/sbin/modinfo", "/tmp/backupdriver.ko"});
        EXPECT_EQ(info.status, 0) << info.err;
        // modinfo must read the module's name and a vermagic that begins with the headers' release
        // followed by a space.
        EXPECT_NE(info.out.find("\nname:           keldra_sample\n"), std::string::npos)
            << info.out;
        EXPECT_NE(info.out.find("\nvermagic:       " + release + " "), std::string::npos)
            << info.out;

        // One build: the second upload waited for the first one's.
        std::string log = service.log();
        // The build line appears once for this kernel's key, and exactly one job is recorded as
        // waiting for the one that builds.
        EXPECT_EQ(occurrences(log, ": building for kernel " + md5Of(line)), 1u) << log;
        EXPECT_EQ(occurrences(log, "which builds for the same kernel"), 1u) << log;
        // The built module was stored under the cache directory, in a slot named by the kernel key
        // and "3-0".
        const std::string slot = kCache + "/" + md5Of(line) + "/3-0";
        EXPECT_NE(log.find("cached " + slot + "/backupdriver.ko"), std::string::npos) << log;

        // The next lookup for that kernel gets the module ready-made...
        buildd::Reply hit = parseReply(
            exchange(service.port(), client,
                     toolGet("/cache-module.php?md5=" + md5Of(line) + "&go=1&cmajor=3&nd=1&beta=0"))
                .reply);
        // The cache lookup by kernel key returns the same bytes as the build, under the same file
        // name.
        EXPECT_EQ(hit.header("Content-Disposition"), "attachment; filename=backupdriver.ko");
        EXPECT_TRUE(hit.body == modules[0]);
        // ...and an upload for it is done at once, without a build.
        Followed third = uploadAndFollow(service.port(), client, form);
        EXPECT_EQ(third.last.header("Location"), "/download.php?job=" + third.job);
        EXPECT_TRUE(service.logShows("job " + third.job + ": backupdriver.ko for kernel " +
                                     md5Of(line) +
                                     " (backupdriver.ko, beta 0) taken from the cache"));
        EXPECT_EQ(occurrences(service.log(), ": building for kernel"), 1u);
        EXPECT_EQ(service.stop(), 0);
    });
}

// A package for a made-up release that the test's host header set stands
// in for, with `makefile` as its tree's Makefile.
std::vector<Member> fakeTree(const std::string& release, const std::string& versionLine,
                             const std::string& makefile) {
    // A minimal tree of four files: the release header, a .config enabling modules, the given
    // Makefile, and the version line under tmp.
    return {{"./include/generated/utsrelease.h", 'f', "#define UTS_RELEASE \"" + release + "\"\n"},
            {"./.config", 'f', "CONFIG_MODULES=y\n"},
            {"./Makefile", 'f', makefile},
            {"./tmp/keldra-proc-version", 'f', versionLine + "\n"}};
}

TEST(RealBuilds, HostilePackagesFailTheirOwnBuilds) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        const std::string release = "9.9.9-keldra-test";
        // Host headers for the made-up release sit in the directory given by --host-headers below,
        // standing in for that release.
        sb.write("/tmp/headers/linux-headers-" + release + "/Makefile", "# the host's own\n");
        sb.write("/tmp/headers/linux-headers-" + release + "/.config", "CONFIG_MODULES=y\n");
        Buildd service;
        // Limits for every build: 3 seconds, 256 << 20 = 268435456 bytes of memory and 2000000
        // unpacked bytes, each tripped by a case below.
        ASSERT_TRUE(service.start(buildArgs(
            pki, {"--host-headers", "/tmp/headers", "--build-timeout", "3", "--build-memory",
                  std::to_string(256 << 20), "--max-unpacked", "2000000"})));
        Client client{pki.clientPem, pki.caPem};
        // The process id makes the looping command line unique, so the pgrep at the end finds only
        // this test's build.
        const std::string marker = "keldra-hostile-loop-" + std::to_string(::getpid());

        struct Case {
            const char* name;
            std::vector<Member> extra;  // more members
            std::string makefile;
            std::string failure;                 // on the final page
            std::vector<std::string> shown;      // in the page's build log
            std::vector<std::string> absent;     // not on the page
            std::vector<std::string> hostPaths;  // must not exist afterwards
        };
        // The first Makefile prints its user id and tries to write into system, temporary, cache
        // and work paths, expecting uid 65534 and no write. The socket case dials the service's
        // own port, and a recipe that exits 1 makes make end with status 2. The memory case asks
        // perl for a 1 << 30 = 1073741824-byte string, over the 256 MiB limit. The absolute member
        // is dropped while the build still runs, and the size case's 2100000-byte header passes
        // the 2000000-byte limit.
        const Case cases[] = {
            {"writes outside its job",
             {},
             "modules:\n"
             "\t@echo \"uid $$(id -u)\"\n"
             "\t@for f in /etc/keldra-evil /usr/lib/keldra-evil /tmp/keldra-evil " +
                 kCache + "/evil " + kWork +
                 "/keldra-evil; do (echo x > $$f) 2>/dev/null && echo \"WROTE "
                 "$$f\" || echo \"DENIED $$f\"; done\n",
             "made 0 kernel modules",
             {"uid 65534", "DENIED /etc/keldra-evil", "DENIED /usr/lib/keldra-evil",
              "DENIED /tmp/keldra-evil", "DENIED " + kCache + "/evil"},
             {"WROTE"},
             {"/etc/keldra-evil", "/usr/lib/keldra-evil", "/tmp/keldra-evil", kCache + "/evil",
              kWork + "/keldra-evil"}},
            {"opens a socket",
             {},
             "modules:\n\t@bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(service.port()) +
                 "' 2>/dev/null && echo CONNECTED || echo NO-NETWORK; exit 1\n",
             "make ended with status 2",
             {"NO-NETWORK"},
             {"CONNECTED"},
             {}},
            {"loops forever",
             {},
             "modules:\n\t@sh -c 'while :; do :; done' " + marker + "\n",
             "took longer than 3 seconds and was stopped",
             {},
             {},
             {}},
            {"takes too much memory",
             {},
             "modules:\n\t@perl -e '$$x = \"a\" x (1 << 30); print \"ALLOCATED\\n\"'\n",
             "make ended with status 2",
             {"Out of memory"},
             {"ALLOCATED"},
             {}},
            {"a .. member",
             {{"../escaped", 'f', "x"}},
             "all:\n",
             "climbs out of its tree",
             {},
             {},
             {kWork + "/escaped"}},
            {"a link out and a file through it",
             {{"./out", 'l', "/tmp"}, {"./out/keldra-through-link", 'f', "x"}},
             "all:\n",
             "symbolic link that leads out",
             {},
             {},
             {"/tmp/keldra-through-link"}},
            {"an absolute member",
             {{"/tmp/keldra-absolute", 'f', "x"}},
             "modules:\n\t@echo ABSOLUTE-LEFT-OUT; exit 1\n",
             "make ended with status 2",
             {"ABSOLUTE-LEFT-OUT"},
             {},
             {"/tmp/keldra-absolute"}},
            {"over the size limit",
             {{"./include/huge.h", 'f', std::string(2100000, 'h')}},
             "all:\n",
             "unpacks to more than 2000000 bytes",
             {},
             {},
             {}},
        };
        std::vector<std::string> forms;
        int n = 0;
        for (const Case& c : cases) {
            // A kernel of its own for each, so no case waits for another.
            std::vector<Member> members = fakeTree(
                release, "Linux version " + release + " #" + std::to_string(++n), c.makefile);
            // Extra members go after the four of fakeTree, so the link comes before the file
            // written through it.
            members.insert(members.end(), c.extra.begin(), c.extra.end());
            std::string path = "/tmp/hostile-" + std::to_string(n) + ".tar.gz";
            keldra::service::testing::writePackage(path, members);
            forms.push_back(toolForm(buildd::readFile(path)));
        }
        std::vector<Followed> followed(forms.size());
        std::vector<std::thread> clients;
        // All packages are uploaded and followed at once, one thread each, sharing the client.
        for (size_t i = 0; i < forms.size(); ++i) {
            clients.emplace_back(
                [&, i] { followed[i] = uploadAndFollow(service.port(), client, forms[i]); });
        }
        for (std::thread& thread : clients) {
            thread.join();
        }
        for (size_t i = 0; i < forms.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            const buildd::Reply& page = followed[i].last;
            // Every case must end on a 200 page with no STATUS that reports a failed build with
            // the case's own reason. Its lines must be shown or absent as listed, with no host
            // path written and no work directory left.
            EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(page.body.find("<!-- STATUS:"), std::string::npos);
            EXPECT_NE(page.body.find("The module build failed"), std::string::npos);
            EXPECT_NE(page.body.find(c.failure), std::string::npos) << page.body;
            for (const std::string& text : c.shown) {
                EXPECT_NE(page.body.find(text), std::string::npos) << text << "\n" << page.body;
            }
            for (const std::string& text : c.absent) {
                EXPECT_EQ(page.body.find(text), std::string::npos) << text << "\n" << page.body;
            }
            for (const std::string& path : c.hostPaths) {
                EXPECT_FALSE(sb.exists(path)) << path;
            }
            EXPECT_FALSE(sb.exists(kWork + "/jobs/" + followed[i].job));
        }
        // The endless build is gone with its sandbox.
        e2e::Result looping = sb.runProgram({"/usr/bin/pgrep", "-f", marker});
        // pgrep exits with 1 when no process matches the marker.
        EXPECT_EQ(looping.status, 1) << looping.out;
        EXPECT_TRUE(service.logShows("absolute members left out: /tmp/keldra-absolute"));
        // Every package but the one over the size limit logs a build, so that one is refused
        // before building starts.
        EXPECT_EQ(occurrences(service.log(), ": building for kernel"), forms.size() - 1)
            << "all but the over-size package reach a build";

        // The service serves on.
        EXPECT_EQ(
            parseReply(exchange(service.port(), client, toolGet("/index.php")).reply).statusLine,
            "HTTP/1.1 200 OK");
        EXPECT_EQ(service.stop(), 0);
    });
}

// A job that waited for another upload's build of its kernel gets its own
// build when that one fails: one client's package cannot fail another's.
TEST(RealBuilds, AFailedBuildIsNotHandedToTheJobsThatWaited) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        const std::string release = "9.9.9-keldra-test";
        sb.write("/tmp/headers/linux-headers-" + release + "/Makefile", "# the host's own\n");
        Buildd service;
        ASSERT_TRUE(service.start(
            buildArgs(pki, {"--host-headers", "/tmp/headers", "--build-timeout", "2"})));
        Client client{pki.clientPem, pki.caPem};
        const std::string line = "Linux version " + release + " #1";
        // Both packages carry the same version line and so the same kernel key; only their
        // Makefiles differ.
        keldra::service::testing::writePackage(
            "/tmp/endless.tar.gz",
            fakeTree(release, line, "modules:\n\t@sh -c 'while :; do :; done'\n"));
        keldra::service::testing::writePackage(
            "/tmp/own.tar.gz",
            fakeTree(release, line, "modules:\n\t@echo THE-SECOND-PACKAGE-BUILT; exit 1\n"));

        Followed endless;
        std::thread first([&] {
            endless = uploadAndFollow(service.port(), client,
                                      toolForm(buildd::readFile("/tmp/endless.tar.gz")));
        });
        // Waiting until the endless build has started makes sure the second upload finds a build
        // of its kernel already under way and waits for it.
        ASSERT_TRUE(service.logShows(": building for kernel " + md5Of(line)));
        Followed own =
            uploadAndFollow(service.port(), client, toolForm(buildd::readFile("/tmp/own.tar.gz")));
        first.join();
        EXPECT_TRUE(service.logShows("job " + own.job + " waits for job " + endless.job));
        EXPECT_NE(endless.last.body.find("took longer than 2 seconds"), std::string::npos)
            << endless.last.body;
        // After the first build timed out, the second ran its own Makefile: its output is on its
        // page, no timeout is reported, and the log shows two builds for the key.
        EXPECT_NE(own.last.body.find("THE-SECOND-PACKAGE-BUILT"), std::string::npos)
            << own.last.body;
        EXPECT_EQ(own.last.body.find("took longer"), std::string::npos);
        EXPECT_EQ(occurrences(service.log(), ": building for kernel " + md5Of(line)), 2u);
        EXPECT_EQ(service.stop(), 0);
    });
}

// A package for a release the service keeps no headers for, or one that is
// no tar file, fails with words that say so.
TEST(RealBuilds, PackagesTheServiceCannotBuild) {
    e2e::inSandbox([](Sandbox& sb) {
        buildd::Pki pki = makePki(sb, "/tmp/pki");
        Buildd service;
        // /tmp/no-headers is never created, so the service has headers for no release.
        ASSERT_TRUE(service.start(buildArgs(pki, {"--host-headers", "/tmp/no-headers"})));
        Client client{pki.clientPem, pki.caPem};
        keldra::service::testing::writePackage(
            "/tmp/unknown.tar.gz",
            fakeTree("7.7.7-unknown", "Linux version 7.7.7-unknown #1", "all:\n"));
        struct Case {
            std::string package;
            std::string failure;
        };
        // The first package is a well-formed tree for a release with no headers; the second is
        // plain text sent as the package.
        const Case cases[] = {
            {buildd::readFile("/tmp/unknown.tar.gz"),
             "cannot build for kernel 7.7.7-unknown: it has no kernel headers of its own for that "
             "release (/tmp/no-headers/linux-headers-7.7.7-unknown)"},
            {"no tar file", "The package is not a gzip-compressed tar file"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.failure);
            // Each must fail on a 200 page without STATUS, with the expected words, and the log
            // must record the job's failure.
            Followed followed = uploadAndFollow(service.port(), client, toolForm(c.package));
            EXPECT_EQ(followed.last.statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(followed.last.body.find("<!-- STATUS:"), std::string::npos);
            EXPECT_NE(followed.last.body.find(c.failure), std::string::npos) << followed.last.body;
            EXPECT_TRUE(service.logShows("job " + followed.job + " failed: "));
        }
        EXPECT_EQ(service.stop(), 0);
    });
}

}  // namespace
