// pack --exclude's patterns: which names each leaves out, as Windows compares names.
#include <gtest/gtest.h>

#include "cli/exclusions.h"
#include "cli/pack_plan.h"

using namespace korval;

TEST(Exclusions, MatchAsWindowsComparesNames) {
  struct Case {
    const char* pattern;
    const char16_t* name;  // relative to the folder, as a record name
    bool folder;
    bool excluded;
  };
  const Case cases[] = {
      // Without a separator: the name at any depth.
      {"*.pdb", u"app.pdb", false, true},
      {"*.pdb", u"lib\\deep\\x.PDB", false, true},
      {"*.pdb", u"app.pdb.txt", false, false},
      {"*.pdb", u"pdb", false, false},
      {"__pycache__", u"lib\\__pycache__", true, true},
      {"?.txt", u"a.txt", false, true},
      {"?.txt", u"ab.txt", false, false},
      {"*", u"anything\\at\\all", false, true},
      // Case as Windows folds it, beyond ASCII too.
      {"CAF\u00c9.TXT", u"caf\u00e9.txt", false, true},
      {"stra\u00dfe", u"STRASSE", false, false},
      // With a separator: the whole path from the folder.
      {"tests/**", u"tests", true, true},
      {"tests/**", u"tests\\unit\\a.txt", false, true},
      {"tests/**", u"lib\\tests\\a.txt", false, false},
      {"**/*.a", u"x.a", false, true},
      {"**/*.a", u"lib\\deep\\x.a", false, true},
      {"**/*.a", u"lib\\x.ab", false, false},
      {"lib/**/cache", u"lib\\cache", true, true},
      {"lib/**/cache", u"lib\\a\\b\\cache", true, true},
      {"lib/**/cache", u"lib\\a\\b\\cache2", true, false},
      {"lib\\*.dll", u"lib\\dep.dll", false, true},
      {"lib\\*.dll", u"lib\\sub\\dep.dll", false, false},
      {"/notes.txt", u"notes.txt", false, true},
      {"/notes.txt", u"docs\\notes.txt", false, false},
      {"./docs//notes.txt", u"docs\\notes.txt", false, true},
      {"a*b*c", u"aXbYbZc", false, true},
      {"a*b*c", u"aXbYbZ", false, false},
      // A trailing separator: folders only.
      {"build/", u"build", true, true},
      {"build/", u"build", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    Exclusions exclusions({c.pattern});
    const std::string* matched = exclusions.match(c.name, c.folder);
    EXPECT_EQ(matched != nullptr, c.excluded);
    if (matched != nullptr) {
      EXPECT_EQ(*matched, c.pattern);
    }
  }
}

TEST(Exclusions, TheFirstMatchingPatternIsNamed) {
  Exclusions exclusions({"*.txt", "docs/**", "*"});
  EXPECT_EQ(*exclusions.match(u"docs\\a.txt", false), "*.txt");
  EXPECT_EQ(*exclusions.match(u"docs\\a.bin", false), "docs/**");
  EXPECT_EQ(*exclusions.match(u"a.bin", false), "*");
  EXPECT_EQ(Exclusions().match(u"a.bin", false), nullptr);
}

TEST(Exclusions, RefusesPatternsThatMatchNothingOrLeaveTheFolder) {
  for (const char* pattern : {"", "/", "./", "../x", "a/../../b", "\xff.txt"}) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(Exclusions({pattern}), PackError);
  }
}
