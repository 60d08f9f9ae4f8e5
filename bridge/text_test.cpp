/*
 * Pins how text splits into grapheme clusters and which clusters count as one character, using
 * small literal tables and pairs.
 */
#include "bridge/text.h"

#include <gtest/gtest.h>

namespace tabbridge {
namespace {

TEST(Text, ClustersAreUserPerceivedCharacters) {
  struct Case {
    const char* text;
    std::vector<std::string_view> clusters;
  };
  const Case cases[] = {
      {"ab", {"a", "b"}},
      {"e\u0301x", {"e\u0301", "x"}},
      {"\r\n!", {"\r\n", "!"}},
      {"\u1100\u1161\u11A8", {"\u1100\u1161\u11A8"}},  // conjoining jamo form one syllable
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The views are compared by content, not by position in the text; the text is printed on
    // failure to tell the cases apart.
    EXPECT_EQ(graphemeClusters(c.text), c.clusters) << c.text;
  }
}

TEST(Text, CanonicallyEquivalentCharactersAreTheSame) {
  EXPECT_TRUE(sameCharacter("\u00E9", "e\u0301"));
  EXPECT_TRUE(sameCharacter("\u00C5", "\u212B"));  // Angstrom sign is a singleton
  EXPECT_TRUE(sameCharacter("A\u030A", "\u212B"));
  // Hangul composes by arithmetic: lead 0, vowel 0 and trail 1 give U+AC00 + 1.
  EXPECT_TRUE(sameCharacter("\uAC01", "\u1100\u1161\u11A8"));
  // Dot below has combining class 220 and dot above 230, so both orders normalize to below first.
  EXPECT_TRUE(sameCharacter("q\u0323\u0307", "q\u0307\u0323"));  // marks reorder canonically
  EXPECT_FALSE(sameCharacter("a", "A"));
  EXPECT_FALSE(sameCharacter("\uFB01", "fi"));  // compatibility, not canonical
  EXPECT_FALSE(sameCharacter("e", "e\u0301"));
}

}  // namespace
}  // namespace tabbridge
