// The one rule for record names (payload/record_name.cpp), as the launcher, pack, list, extract and
// verify all apply it, and the case folding that pack uses to refuse names Windows would merge.
#include <gtest/gtest.h>

#include "payload/record_name.h"
#include "record_name_cases.h"
#include "test_blocks.h"

using namespace korval;
using namespace korval::test;

TEST(RecordNameRule, Table) {
  for (const NameCase& c : nameCases()) {
    SCOPED_TRACE(displayName(c.name));
    EXPECT_EQ(checkRecordName(c.name.data(), c.name.size()).fault, c.fault);
  }
}

TEST(RecordNameRule, LengthLimitsCountUnitsOfTheWholeName) {
  std::u16string longest;
  while (longest.size() + 201 <= longestRecordName) longest += repeated(200, u'x') + u'\\';
  longest += repeated(longestRecordName - longest.size(), u'y');
  EXPECT_EQ(checkRecordName(longest.data(), longest.size()).fault, RecordNameFault::none);
  longest += u'y';
  EXPECT_EQ(checkRecordName(longest.data(), longest.size()).fault, RecordNameFault::nameTooLong);
}

TEST(WindowsCaseFolding, FoldsBeyondAsciiAndKeepsWhatWindowsKeepsApart) {
  struct Case {
    std::u16string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {u"readme.TXT", u"README.txt", true},
      {u"caf\u00e9.txt", u"CAF\u00c9.txt", true},
      {u"\u0434\u043e\u043c.txt", u"\u0414\u041e\u041c.txt", true},
      {u"\u03a9mega", u"\u03c9MEGA", true},
      {u"\u00ff", u"\u0178", true},
      {u"\u017f", u"S", true},  // the long s has S as its simple uppercase
      {u"stra\u00dfe", u"STRASSE", false},  // the full mapping of sharp s, never applied by a file system
      {u"\u00df", u"ss", false},
      {u"\U0001F600", u"\U0001F600", true},
      {u"a", u"b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(displayName(c.a) + " / " + displayName(c.b));
    EXPECT_EQ(foldWindowsCase(c.a) == foldWindowsCase(c.b), c.same);
  }
}
