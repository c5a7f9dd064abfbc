// How the agent configuration file is cut into entries and how an entry is
// recognised and read.
#include "agentconf/config_lines.h"
#include "util/text_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldra {
namespace {

using Entries = std::vector<std::string_view>;

// The entries the agent configuration's text is cut into.
Entries splitConfigEntries(std::string_view text) {
    // The views point into text, which must outlive the returned entries.
    Entries entries;
    for (std::string_view piece : linePieces(text, kAgentConfigPieceBytes)) {
        entries.push_back(piece);
    }
    return entries;
}

TEST(SplitConfigEntries, KeepsEachLineWithItsOwnEnd) {
    // Empty text gives no pieces, a blank line is an entry of its own, a carriage return stays
    // with its line, and a last line without a newline still counts.
    EXPECT_EQ(splitConfigEntries(""), Entries{});
    EXPECT_EQ(splitConfigEntries("a=1\n\nb=2\n"), (Entries{"a=1\n", "\n", "b=2\n"}));
    EXPECT_EQ(splitConfigEntries("a=1\r\nlast"), (Entries{"a=1\r\n", "last"}));
}

TEST(SplitConfigEntries, CutsALongLineIntoPiecesThatJoinBackUnchanged) {
    // The long line is 5001 characters with its newline, so it comes out as one full piece of
    // kAgentConfigPieceBytes and a rest ending in the newline: four entries in all.
    std::string longLine = std::string(5000, 'x') + "\n";
    std::string text = "LocalPort=1\n" + longLine + "end\n";
    Entries entries = splitConfigEntries(text);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].size(), kAgentConfigPieceBytes);
    EXPECT_EQ(entries[2].size(), 5001 - kAgentConfigPieceBytes);
    std::string joined;
    for (std::string_view entry : entries) {
        joined += entry;
    }
    EXPECT_EQ(joined, text);
}

TEST(EntryHasKey, MatchesOnlyAtTheStartAndCaseSensitively) {
    // The key is matched as a prefix that includes its '=', and no blanks or comment marks are
    // skipped.
    EXPECT_TRUE(entryHasKey("LocalPort=1167\n", "LocalPort="));
    EXPECT_FALSE(entryHasKey("#LocalPort=1167\n", "LocalPort="));
    EXPECT_FALSE(entryHasKey(" LocalPort=1167\n", "LocalPort="));
    EXPECT_FALSE(entryHasKey("localport=1167\n", "LocalPort="));
    EXPECT_FALSE(entryHasKey("LocalPort 1167\n", "LocalPort="));
    EXPECT_TRUE(entryHasKey("# Debug=1\n", "# Debug="));
}

TEST(BindValueOf, DropsOnlyAFinalNewlineThatIsNotTheWholeValue) {
    struct Case {
        const char* entry;
        const char* value;
    };
    // Only the first '=' ends the key and only a final line feed is dropped; a lone newline value,
    // a leading blank and a carriage return all stay.
    for (const Case& c :
         {Case{"BindTo=10.0.0.5\n", "10.0.0.5"}, Case{"BindTo=10.0.0.5", "10.0.0.5"},
          Case{"BindTo=\n", "\n"}, Case{"BindTo=", ""}, Case{"BindTo= 10.0.0.5\r\n", " 10.0.0.5\r"},
          Case{"BindTo=a=b\n", "a=b"}}) {
        EXPECT_EQ(bindValueOf(c.entry), c.value) << c.entry;
    }
}

}  // namespace
}  // namespace keldra
