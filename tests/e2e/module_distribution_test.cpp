// The built-in distribution scripts, run by the real binary on the release
// files of the sandbox's own /etc: when no kernel tree is found, the tool
// names the headers package of the distribution it detected.
#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

using e2e::Host;
using e2e::Result;
using e2e::Sandbox;

const std::string kNoTree =
    "Unable to find a valid source directory.\n"
    "Please install the kernel headers for your operating system.\n";

TEST(ModuleDistribution, TheInstallHintFollowsTheReleaseFiles) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;  // release files in /etc
        std::string hint;                                        // printed after kNoTree
    };
    const std::string apt =
        "To install kernel headers execute:\napt-get install linux-headers-`uname -r`\n";
    const std::string yum = "To install kernel headers execute:\nyum install kernel-devel\n";
    const std::vector<Case> cases = {
        {"debian", {{"/etc/debian_version", "12.8\n"}}, apt},
        // The Red Hat family's detection lines name no hint.
        {"fedora", {{"/etc/redhat-release", "Fedora release 39 (Thirty Nine)\n"}}, ""},
        {"centos", {{"/etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"}}, ""},
        {"suse", {{"/etc/SuSE-release", "SUSE Linux Enterprise Server 11 (x86_64)\n"}}, yum},
        // Nothing detected matches the table's first row.
        {"unknown", {}, yum},
    };
    const char* releaseFiles[] = {"/etc/debian_version", "/etc/redhat-release", "/etc/arch-release",
                                  "/etc/SuSE-release"};
    e2e::inSandbox([&](Sandbox& sb) {
        sb.host(Host::Agent);
        sb.mkdirs("/tmp/not-a-tree");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (const char* file : releaseFiles) {
                if (sb.exists(file)) {
                    sb.remove(file);
                }
            }
            for (const auto& [path, text] : c.files) {
                sb.write(path, text);
            }
            Result r =
                sb.run({"--tarball-only", "/tmp/pkg.tar.gz", "--kernel-dir", "/tmp/not-a-tree"});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.out.ends_with(kNoTree + c.hint)) << r.out;
            EXPECT_FALSE(sb.exists("/tmp/pkg.tar.gz"));
            for (const std::string& name : sb.list("/tmp")) {
                EXPECT_FALSE(name.starts_with("keldra-tesk")) << name;
            }
        }
    });
}

}  // namespace
