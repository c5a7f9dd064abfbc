// Reading and writing conf/web.properties.
#include "serverconf/web_properties.h"

#include <gtest/gtest.h>

#include <string>

namespace keldra {
namespace {

// Keys are matched by how they start, so "http-portal=5" sets the HTTP port. Numbers are read from
// their leading digits: "-3x" gives -3, and " 8443" after a spaced "=" gives 8443. "trueish"
// counts as true, while the comment, the blank line and "unknown=1" set nothing.
TEST(ParseWebProperties, ReadsTheSevenKeysByPrefix) {
    WebListenerSettings s;
    parseWebProperties(
        "# comment\n"
        "\n"
        "http-enabled=false\n"
        "http-portal=5\n"
        "http-max-connections=7\n"
        "ssl-enabled=trueish\n"
        "ssl-port = 8443\n"
        "ssl-max-connections=-3x\n"
        "ssl-keystore=/etc/ks\n"
        "unknown=1\n",
        s);
    EXPECT_FALSE(s.httpEnabled);
    EXPECT_EQ(s.httpListenPort, 5);
    EXPECT_EQ(s.httpMaxConnections, 7);
    EXPECT_TRUE(s.sslEnabled);
    EXPECT_EQ(s.sslListenPort, 8443);
    EXPECT_EQ(s.sslMaxConnections, -3);
    EXPECT_EQ(s.sslKeystore, "/etc/ks");
}

TEST(ParseWebProperties, BooleansAreTrueOnlyForALeadingTrue) {
    struct Case {
        const char* line;
        bool enabled;
    };
    // Only a value that begins with lowercase "true" right after "=" reads true, with or without
    // the newline; a leading space, "TRUE", "yes" or the short "tru" all read false.
    for (const Case& c : {Case{"ssl-enabled=true\n", true}, Case{"ssl-enabled=true", true},
                          Case{"ssl-enabled= true\n", false}, Case{"ssl-enabled=TRUE\n", false},
                          Case{"ssl-enabled=yes\n", false}, Case{"ssl-enabled=tru", false}}) {
        WebListenerSettings s;
        // Starting from the opposite value proves each line set the field rather than leaving it
        // alone.
        s.sslEnabled = !c.enabled;
        applyWebPropertiesLine(c.line, s);
        EXPECT_EQ(s.sslEnabled, c.enabled) << c.line;
    }
}

TEST(ParseWebProperties, LinesWithoutEqualsOrKnownKeyChangeNothingAndLaterLinesWin) {
    WebListenerSettings s;
    // "http-port 8080" has no "=" and is ignored, and 82 replaces 81. The "\r" of a CRLF ending
    // stays in the keystore path, and the SSL port keeps its default 443.
    parseWebProperties("http-port 8080\nhttp-port=81\nhttp-port=82\nssl-keystore=/a\r\n", s);
    EXPECT_EQ(s.httpListenPort, 82);
    EXPECT_EQ(s.sslKeystore, "/a\r");
    EXPECT_EQ(s.sslListenPort, 443);
}

TEST(ParseWebProperties, ALineLongerThanTheBufferIsReadInPieces) {
    WebListenerSettings s;
    // A first line of exactly kWebPropertiesLineChars characters with no newline fills the buffer,
    // so "http-port=9" is read as a line of its own and still applies.
    std::string text = std::string(kWebPropertiesLineChars, 'x') + "http-port=9\n";
    parseWebProperties(text, s);
    EXPECT_EQ(s.httpListenPort, 9);
}

TEST(FormatWebProperties, WritesExactlySevenLines) {
    WebListenerSettings s;
    // With nothing set, the keystore is the given directory plus "/conf/keystore"; once the
    // keystore is set, as below, the directory argument is ignored.
    EXPECT_EQ(
        formatWebProperties(s, "/usr/sbin/keldra"),
        "http-enabled=true\nhttp-port=80\nhttp-max-connections=100\nssl-enabled=true\n"
        "ssl-port=443\nssl-max-connections=100\nssl-keystore=/usr/sbin/keldra/conf/keystore\n");
    s.httpEnabled = false;
    s.sslListenPort = 32767;
    s.sslKeystore = "/etc/keystore";
    EXPECT_EQ(formatWebProperties(s, "/x"),
              "http-enabled=false\nhttp-port=80\nhttp-max-connections=100\nssl-enabled=true\n"
              "ssl-port=32767\nssl-max-connections=100\nssl-keystore=/etc/keystore\n");
}

TEST(FormatWebProperties, ARewriteReadsBackTheSameSettings) {
    WebListenerSettings first;
    parseWebProperties("http-enabled=false\nhttp-port=8080\nssl-keystore=/k s\n", first);
    WebListenerSettings second;
    parseWebProperties(formatWebProperties(first, "/b"), second);
    // The keystore path with a space survives the round trip, and because first has it set, giving
    // the second format a different directory changes nothing.
    EXPECT_EQ(formatWebProperties(second, "/other"), formatWebProperties(first, "/b"));
}

}  // namespace
}  // namespace keldra
