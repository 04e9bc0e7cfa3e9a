// A command-line splitter that follows the rules of the Windows shell's CommandLineToArgvW, written
// from those rules alone so that the quoting can be checked on Linux, where no system splitter exists.
// Header-only and generic over the unit type: the Windows round-trip test compiles this same text
// with wchar_t and compares it with the system's own splitter under Wine.
//
// The rules:
//  - Argument 0 is read apart: from a leading double quote to the next double quote, with no escapes
//    at all; otherwise up to the first blank or tab. (A program path holds no double quote.)
//  - After it, arguments are separated by runs of blanks and tabs outside quotes.
//  - A run of n backslashes followed by a double quote gives n/2 backslashes; when n is odd, the quote
//    is a literal one, when n is even it opens or closes a quoted section. Backslashes followed by
//    anything else are literal.
//  - Inside a quoted section, two double quotes in a row give one literal double quote and end the
//    section. (The C runtime's own parser differs here: it stays inside. The launcher's quoting never
//    writes two quotes in a row inside a section, so both agree on everything it produces.)
//  - An empty line gives no arguments here; the system gives the program's path, which a splitter
//    that sees only the text cannot know.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

template <typename Unit>
std::vector<std::basic_string<Unit>> splitWindowsCommandLine(const Unit* line) {
  std::vector<std::basic_string<Unit>> arguments;
  const Unit* c = line;
  if (*c == 0) return arguments;
  auto isBlank = [](Unit unit) { return unit == Unit(' ') || unit == Unit('\t'); };

  std::basic_string<Unit> first;
  if (*c == Unit('"')) {
    for (++c; *c != 0 && *c != Unit('"'); ++c) first.push_back(*c);
    if (*c == Unit('"')) ++c;
  } else {
    for (; *c != 0 && !isBlank(*c); ++c) first.push_back(*c);
  }
  arguments.push_back(first);

  for (;;) {
    while (isBlank(*c)) ++c;
    if (*c == 0) return arguments;
    std::basic_string<Unit> argument;
    bool quoted = false;
    while (*c != 0 && (quoted || !isBlank(*c))) {
      size_t backslashes = 0;
      while (*c == Unit('\\')) {
        ++backslashes;
        ++c;
      }
      if (*c == Unit('"')) {
        argument.append(backslashes / 2, Unit('\\'));
        if (backslashes % 2 == 1) {
          argument.push_back(Unit('"'));
          ++c;
        } else if (quoted && c[1] == Unit('"')) {
          argument.push_back(Unit('"'));
          c += 2;
          quoted = false;
        } else {
          quoted = !quoted;
          ++c;
        }
      } else {
        argument.append(backslashes, Unit('\\'));
        if (*c != 0 && (quoted || !isBlank(*c))) argument.push_back(*c++);
      }
    }
    arguments.push_back(argument);
  }
}
