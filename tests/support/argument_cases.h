// Arguments for the tests of the child's command line: one list of hand-picked cases, each with the
// text that the launcher's quoting makes of it, and one generator of random arguments. The host tests
// check the quoting against the list unit for unit; the Windows tests give the same cases and the
// generator's arguments to the system's splitters and to real launchers, which must hand back every
// argument unchanged. A case added here is checked in every one of those places.
//
// No <windows.h>: the host build includes this too. Texts are in the launcher's unit type (wchar_t
// for Windows, char16_t for the host).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "base/wide_text.h"

using ArgumentText = std::basic_string<WideUnit>;

inline ArgumentText argumentText(const char16_t* text) {
  ArgumentText converted;
  for (const char16_t* unit = text; *unit != 0; ++unit) converted.push_back(static_cast<WideUnit>(*unit));
  return converted;
}

// What an argument has to get through after the quoting, which limits what it may hold.
enum class ArgumentCarrier {
  splitter,  // only split again (CommandLineToArgvW, the host splitter): any unit but 0
  runtime,   // split by a started program's C runtime, which may expand wildcards: no '*' or '?'
  utf8,      // also printed as UTF-8 (the probe's report): no unpaired surrogate either
};

inline bool isHighSurrogate(WideUnit unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool isLowSurrogate(WideUnit unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Whether text gets through carrier unchanged.
inline bool carries(ArgumentCarrier carrier, const ArgumentText& text) {
  if (carrier == ArgumentCarrier::splitter) return true;
  if (text.find_first_of(argumentText(u"*?")) != ArgumentText::npos) return false;
  if (carrier == ArgumentCarrier::runtime) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      ++i;
    } else if (isHighSurrogate(text[i]) || isLowSurrogate(text[i])) {
      return false;
    }
  }
  return true;
}

struct ArgumentCase {
  const char16_t* text;
  const char16_t* quoted;  // what buildChildCommandLine writes for it after argument 0 and a blank
};

inline constexpr ArgumentCase argumentCases[] = {
    {u"abc", u"abc"},
    {u"plain", u"plain"},
    {u"-", u"-"},
    {u"--flag=value", u"--flag=value"},
    {u"C:\\dir\\", u"C:\\dir\\"},  // unquoted: trailing backslashes stay as they are
    {u"a\\\\b", u"a\\\\b"},
    {u"\\\\server\\share", u"\\\\server\\share"},
    {u"a\"b", u"\"a\\\"b\""},
    {u"my file.txt", u"\"my file.txt\""},
    {u"with blank", u"\"with blank\""},
    {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},
    {u"C:\\my dir\\\\", u"\"C:\\my dir\\\\\\\\\""},
    {u"a\\b c", u"\"a\\b c\""},
    {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
    {u"a\\\"b", u"\"a\\\\\\\"b\""},
    {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
    // Tab, line feed and vertical tab end an argument like a blank; copied unchanged inside quotes.
    {u"a\tb", u"\"a\tb\""},
    {u"tab\there", u"\"tab\there\""},
    {u"a\nb", u"\"a\nb\""},
    {u"line\nfeed", u"\"line\nfeed\""},
    {u"a\vb", u"\"a\vb\""},
    {u"vertical\vtab", u"\"vertical\vtab\""},
    {u"\t", u"\"\t\""},
    {u" ", u"\" \""},
    {u"  ", u"\"  \""},
    // Other control units split nothing.
    {u"a\rb", u"a\rb"},
    {u"cr\rin", u"cr\rin"},
    {u"a\fb", u"a\fb"},
    // Only backslashes: literal without quotes, doubled before the closing quote with them.
    {u"\\", u"\\"},
    {u"\\\\\\", u"\\\\\\"},
    {u"\\ \\\\\\", u"\"\\ \\\\\\\\\\\\\""},
    {u"x y\\\\\\\\", u"\"x y\\\\\\\\\\\\\\\\\""},
    // A lone quote, quotes at both ends, a quote after a blank, a quote after a backslash run.
    {u"\"", u"\"\\\"\""},
    {u"\"\"", u"\"\\\"\\\"\""},
    {u"\"a\"", u"\"\\\"a\\\"\""},
    {u"a \"", u"\"a \\\"\""},
    {u"\\\\\\\"", u"\"\\\\\\\\\\\\\\\"\""},
    // A backslash run before an ordinary unit inside quotes stays single.
    {u"\\\\x \\\\y", u"\"\\\\x \\\\y\""},
    // Empty: passed on as a pair of quotes, so that the child still sees it.
    {u"", u"\"\""},
    // Units beyond ASCII are never triggers, unpaired surrogates included.
    {u"\u00E9t\u00E9", u"\u00E9t\u00E9"},
    {u"\u65E5\u672C \u8A9E", u"\"\u65E5\u672C \u8A9E\""},
    {u"\u65E5\u672C\u8A9E \u00FC", u"\"\u65E5\u672C\u8A9E \u00FC\""},
    {u"\U0001F600", u"\U0001F600"},
    {u"\u00E9\u4E2D\U0001F600", u"\u00E9\u4E2D\U0001F600"},
    {u"\xD800 \xDFFF", u"\"\xD800 \xDFFF\""},
    {u"\u00A0\u3000\u2028", u"\u00A0\u3000\u2028"},  // blanks of other kinds do not split
    // Wildcards are the child C runtime's business, not the quoting's.
    {u"*.txt", u"*.txt"},
};

// The cases' texts that carrier takes, in list order, with one more empty argument before and after
// them: an empty argument first or last is where a joiner or a splitter most easily loses one.
inline std::vector<ArgumentText> caseArguments(ArgumentCarrier carrier) {
  std::vector<ArgumentText> arguments{ArgumentText()};
  for (const ArgumentCase& c : argumentCases) {
    ArgumentText text = argumentText(c.text);
    if (carries(carrier, text)) arguments.push_back(text);
  }
  arguments.push_back(ArgumentText());
  return arguments;
}

// Random arguments made of the units that the quoting rules care about: blanks, tabs, line ends (and
// the line ends that split nothing), quotes, backslash runs with and without a quote after them, empty
// arguments, letters beyond ASCII, surrogate pairs, and, as far as the carrier allows, unpaired
// surrogates and any unit at all. The same seed gives the same arguments.
class ArgumentGenerator {
 public:
  ArgumentGenerator(uint32_t seed, ArgumentCarrier carrier) : random_(seed), carrier_(carrier) {}

  // An argument of at most maxLength units (one more when a surrogate pair comes last); one in eight
  // is empty.
  ArgumentText argument(size_t maxLength) {
    ArgumentText text;
    if (maxLength == 0 || pick(8) == 0) return text;
    size_t length = pick(maxLength) + 1;
    while (text.size() < length) {
      switch (pick(16)) {
        case 0: text.append(pick(6) + 1, WideUnit('\\')); break;
        case 1:
          text.append(pick(3) + 1, WideUnit('\\'));
          text.push_back(WideUnit('"'));
          break;
        case 2: text.push_back(WideUnit('"')); break;
        case 3: text.push_back(WideUnit(' ')); break;
        case 4: text.push_back(WideUnit('\t')); break;
        case 5: text.push_back(fromList(u"\n\v\r\f")); break;
        case 6: text.push_back(fromList(u"\u00E9\u00A0\u3000\u4E2D\u0394\uFEFF\uFFFF\u2028")); break;
        case 7: text += argumentText(u"\U0001F600"); break;
        case 8: text.push_back(carrier_ != ArgumentCarrier::utf8 ? unpairedSurrogate() : letter()); break;
        case 9: text.push_back(carrier_ == ArgumentCarrier::splitter ? anyUnit() : letter()); break;
        case 10: text.push_back(fromList(u"-=:.%^&")); break;
        default: text.push_back(letter()); break;
      }
    }
    return text;
  }

  // first, then up to maxArguments arguments of at most maxLength units.
  std::vector<ArgumentText> vector(size_t maxArguments, size_t maxLength, const ArgumentText& first) {
    std::vector<ArgumentText> arguments{first};
    size_t count = pick(maxArguments + 1);
    for (size_t i = 0; i < count; ++i) arguments.push_back(argument(maxLength));
    return arguments;
  }

  // A raw line, no quoting rules applied, behind a program name: a line that starts with a blank is
  // read by the system as an empty program name followed by arguments.
  ArgumentText line(size_t maxLength) { return argumentText(u"prog") + argument(maxLength); }

  size_t pick(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(random_); }

 private:
  WideUnit fromList(const char16_t* units) {
    size_t count = 0;
    while (units[count] != 0) ++count;
    return static_cast<WideUnit>(units[pick(count)]);
  }
  WideUnit letter() { return static_cast<WideUnit>('a' + pick(26)); }
  WideUnit anyUnit() { return static_cast<WideUnit>(pick(0xFFFF) + 1); }
  // Alone, or two that happen to meet as a pair.
  WideUnit unpairedSurrogate() { return fromList(u"\xD800\xDFFF\xD83D\xDE00"); }

  std::mt19937 random_;
  ArgumentCarrier carrier_;
};
