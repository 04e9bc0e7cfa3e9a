// Record names for the tests of the one name rule: every kind of name a forged block might hold to
// escape or misuse the target directory, and the sound names beside them that must stay accepted.
#pragma once

#include <string>
#include <vector>

#include "payload/record_name.h"

namespace korval::test {

struct NameCase {
  std::u16string name;
  RecordNameFault fault;
};

inline std::u16string repeated(size_t count, char16_t unit) {
  return std::u16string(count, unit);
}

inline const std::vector<NameCase>& nameCases() {
  static const std::vector<NameCase> cases = {
      {u"app.dll", RecordNameFault::none},
      {u"a\\b\\c.dll", RecordNameFault::none},
      {u".hidden", RecordNameFault::none},
      {u"a b", RecordNameFault::none},
      {u"CONSOLE", RecordNameFault::none},
      {u"COM10", RecordNameFault::none},
      {u"COM0", RecordNameFault::none},
      {u"nul_", RecordNameFault::none},
      {u"caf\u00e9.txt", RecordNameFault::none},
      {u"\u0434\u043e\u043c\\\u65e5\u672c.txt", RecordNameFault::none},
      {u"\U0001F600.txt", RecordNameFault::none},
      {u"a\u007f", RecordNameFault::none},
      {repeated(255, u'a'), RecordNameFault::none},
      {u"", RecordNameFault::emptyName},
      {u"\\x.txt", RecordNameFault::emptyComponent},
      {u"a\\", RecordNameFault::emptyComponent},
      {u"a\\\\b", RecordNameFault::emptyComponent},
      {u".", RecordNameFault::currentDirectory},
      {u".\\x", RecordNameFault::currentDirectory},
      {u"..", RecordNameFault::parentDirectory},
      {u"..\\escaped.txt", RecordNameFault::parentDirectory},
      {u"a\\..\\..\\x", RecordNameFault::parentDirectory},
      {u"...", RecordNameFault::dotsAndBlanksOnly},
      {u". .\\x", RecordNameFault::dotsAndBlanksOnly},
      {u"  ", RecordNameFault::dotsAndBlanksOnly},
      {repeated(256, u'a'), RecordNameFault::componentTooLong},
      {u"a\u0001b", RecordNameFault::controlUnit},
      {u"tab\there", RecordNameFault::controlUnit},
      {u"C:\\x.txt", RecordNameFault::reservedCharacter},
      {u"C:x.txt", RecordNameFault::reservedCharacter},
      {u"x.txt:hidden", RecordNameFault::reservedCharacter},
      {u"a/../../x", RecordNameFault::reservedCharacter},
      {u"a/b", RecordNameFault::reservedCharacter},
      {u"a<b", RecordNameFault::reservedCharacter},
      {u"say\"hi\"", RecordNameFault::reservedCharacter},
      {u"a|b", RecordNameFault::reservedCharacter},
      {u"why?", RecordNameFault::reservedCharacter},
      {u"*.dll", RecordNameFault::reservedCharacter},
      {u"a\xD800", RecordNameFault::unpairedSurrogate},
      {u"\xDC00" u"a", RecordNameFault::unpairedSurrogate},
      {u"\xD800\\x", RecordNameFault::unpairedSurrogate},
      {u"a.", RecordNameFault::trailingDotOrBlank},
      {u"dir \\x", RecordNameFault::trailingDotOrBlank},
      {u"CON", RecordNameFault::reservedDeviceName},
      {u"con", RecordNameFault::reservedDeviceName},
      {u"sub\\NUL.txt", RecordNameFault::reservedDeviceName},
      {u"nul.tar.gz", RecordNameFault::reservedDeviceName},
      {u"AUX .txt", RecordNameFault::reservedDeviceName},
      {u"PRN", RecordNameFault::reservedDeviceName},
      {u"Com1", RecordNameFault::reservedDeviceName},
      {u"LPT9.log", RecordNameFault::reservedDeviceName},
      {u"COM\u00b9", RecordNameFault::reservedDeviceName},
      {u"CONIN$", RecordNameFault::reservedDeviceName},
  };
  return cases;
}

}  // namespace korval::test
