// The child's command line on the host: the quoting rules, unit for unit, and the 32,766-unit limit.
// Whether the real Windows splitters give the arguments back is checked under Wine
// (tests/launcher/command_line_test.cpp), with the same cases (tests/support/argument_cases.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argument_cases.h"
#include "child/command_line.h"
#include "quoted_arguments.h"
#include "windows_split.h"

namespace {

std::u16string build(const std::vector<std::u16string>& arguments, size_t capacity = commandLineCapacity) {
  std::vector<const char16_t*> pointers;
  for (const auto& argument : arguments) pointers.push_back(argument.c_str());
  std::u16string line(capacity, u'#');
  buildChildCommandLine(static_cast<int>(pointers.size()), pointers.data(), line.data(), capacity);
  return line.substr(0, line.find(u'\0'));
}

std::string shown(const std::u16string& text) {
  std::string out;
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      out.push_back(static_cast<char>(unit));
    } else {
      char escaped[16];
      snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      out += escaped;
    }
  }
  return out;
}

}  // namespace

// One element after argument 0, and the text it becomes: every hand-picked case of the shared list.
TEST(ChildCommandLine, QuotesAnElementOnlyWhenTheSplitterWouldTakeItApart) {
  for (const ArgumentCase& c : argumentCases) {
    EXPECT_EQ(build({u"run", c.text}), u"run " + std::u16string(c.quoted)) << "element '" << shown(c.text) << "'";
  }
}

TEST(ChildCommandLine, JoinsElementsWithSingleBlanks) {
  struct Case {
    std::vector<std::u16string> arguments;
    std::u16string line;
  } cases[] = {
      {{u"C:\\Tools\\run.exe", u"x", u"y z"}, u"C:\\Tools\\run.exe x \"y z\""},
      {{u"C:\\Program Files\\Tools\\run.exe"}, u"\"C:\\Program Files\\Tools\\run.exe\""},
      {{u"C:\\run.exe", u"", u""}, u"C:\\run.exe \"\" \"\""},
      {{u"C:\\run.exe", u"", u"a", u""}, u"C:\\run.exe \"\" a \"\""},
      {{u"C:\\run.exe", u"a\\", u"b"}, u"C:\\run.exe a\\ b"},
      {{u"C:\\run.exe", u"a b\\", u"c"}, u"C:\\run.exe \"a b\\\\\" c"},
  };
  for (const Case& c : cases) EXPECT_EQ(build(c.arguments), c.line) << shown(c.line);
}

TEST(ChildCommandLine, NoArgumentsGiveAnEmptyText) {
  EXPECT_EQ(build({}), u"");
}

// CreateProcessW takes 32,767 units with the terminator: 32,766 units of text fill the buffer exactly.
TEST(ChildCommandLine, BuildsTextOfExactly32766Units) {
  // "run" and a blank, then an argument that fills the rest.
  std::u16string filler(32766 - 4, u'x');
  std::u16string line = build({u"run", filler});
  EXPECT_EQ(line.size(), 32766u);

  // The same length reached through quoting: two quotes and a doubled trailing backslash.
  std::u16string quoted = u"a b" + std::u16string(32766 - 4 - 3 - 2 - 2, u'y') + u"\\";
  line = build({u"run", quoted});
  EXPECT_EQ(line.size(), 32766u);
  EXPECT_EQ(line.substr(line.size() - 3), u"\\\\\"");
}

TEST(ChildCommandLineDeathTest, OneUnitMoreAborts) {
  EXPECT_DEATH(build({u"run", std::u16string(32766 - 4 + 1, u'x')}), "");
  // The unit too many may come from a doubled trailing backslash, an escaped quote or an empty
  // argument's quotes; each of these lines needs 32,767 units.
  EXPECT_DEATH(build({u"run", u"a b" + std::u16string(32766 - 4 - 3 - 2 - 1, u'y') + u"\\"}), "");
  EXPECT_DEATH(build({u"run", u"a b" + std::u16string(32766 - 4 - 3 - 2 - 1, u'y') + u"\""}), "");
  EXPECT_DEATH(build({u"run", std::u16string(32766 - 4 - 3 + 1, u'x'), u""}), "");
}

TEST(ChildCommandLine, AnEmptyLastArgumentMayFillTheTextExactly) {
  EXPECT_EQ(build({u"run", std::u16string(32766 - 4 - 3, u'x'), u""}).size(), 32766u);
}

TEST(ChildCommandLineDeathTest, TheCapacityGivenIsTheLimit) {
  EXPECT_EQ(build({u"ab", u"c"}, 5), u"ab c");
  EXPECT_DEATH(build({u"ab", u"cd"}, 5), "");
  EXPECT_DEATH(build({u"a b"}, 5), "");
}

// The parent builds its child's line from its own command line without the shell library: its split
// must be the one CommandLineToArgvW makes, as written down in tests/fuzz/windows_split.h (which the
// Windows round-trip test holds against the system's own splitter).
TEST(ChildCommandLineFromLine, SplitsAsTheShellDoesAndReplacesArgumentZero) {
  auto fromLine = [](const std::u16string& line) {
    std::u16string out(commandLineCapacity, u'#');
    buildChildCommandLineFromLine(line.c_str(), u"C:\\dir\\app.exe", out.data(), commandLineCapacity);
    return out.substr(0, out.find(u'\0'));
  };
  auto throughSplit = [](const std::u16string& line) {
    std::vector<std::u16string> arguments = splitWindowsCommandLine(line.c_str());
    if (arguments.empty()) arguments.emplace_back();
    arguments[0] = u"C:\\dir\\app.exe";
    return build(arguments);
  };
  std::vector<std::u16string> lines = {
      u"",          u"app",           u"\"C:\\a b\\app.exe\" x y",  u"app  a\tb  ",  u"app \"\"",
      u"app a\\\\\"b c\" d", u"app \"a\"\"b\" c", u"app \\\\\\\"x", u"app \"unterminated", u"\"quoted arg0",
      u"app a\\b\\\\ c\\\\\\", u" leading", u"app \"\"\"\"", u"app \u00e9\U0001F600 \"\u00e9 \U0001F600\"",
  };
  // And a few thousand random lines over the units that matter to the splitter.
  uint32_t state = 12345;
  const char16_t alphabet[] = u" \t\"\\ab\u00e9";
  for (int i = 0; i < 3000; ++i) {
    std::u16string line;
    size_t length = (state >> 7) % 24;
    for (size_t k = 0; k < length; ++k) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      line.push_back(alphabet[state % 7]);
    }
    lines.push_back(line);
  }
  for (const std::u16string& line : lines) {
    SCOPED_TRACE(shown(line));
    EXPECT_EQ(shown(fromLine(line)), shown(throughSplit(line)));
  }
}
