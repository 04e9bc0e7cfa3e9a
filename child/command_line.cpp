#include "child/command_line.h"

namespace {

// Blank, tab, line feed, vertical tab and double quote: the units that make the splitter end or
// reinterpret an argument.
bool needsQuotes(const WideUnit* argument) {
  for (const WideUnit* c = argument; *c != 0; ++c) {
    if (*c == 0x20 || *c == 0x09 || *c == 0x0A || *c == 0x0B || *c == 0x22) return true;
  }
  return false;
}

void appendBackslashes(WideTextBuilder& line, size_t count) {
  for (size_t i = 0; i < count; ++i) line.append(WideUnit('\\'));
}

// Backslashes are literal unless they precede a double quote, so only runs before a quote (or before
// the closing quote) are doubled.
void appendQuoted(WideTextBuilder& line, const WideUnit* argument) {
  line.append(WideUnit('"'));
  const WideUnit* c = argument;
  for (;;) {
    size_t backslashes = 0;
    while (*c == '\\') {
      ++backslashes;
      ++c;
    }
    if (*c == 0) {
      appendBackslashes(line, 2 * backslashes);
      break;
    }
    appendBackslashes(line, *c == '"' ? 2 * backslashes + 1 : backslashes);
    line.append(*c++);
  }
  line.append(WideUnit('"'));
}

}  // namespace

void buildChildCommandLine(int count, const WideUnit* const* arguments, WideUnit* commandLine,
                           size_t capacity) {
  WideTextBuilder line(commandLine, capacity);
  for (int i = 0; i < count; ++i) {
    if (i > 0) line.append(WideUnit(' '));
    const WideUnit* argument = arguments[i];
    if (argument[0] == 0) {
      // Without quotes an empty argument would vanish between two blanks.
      line.append(WideUnit('"'));
      line.append(WideUnit('"'));
    } else if (needsQuotes(argument)) {
      appendQuoted(line, argument);
    } else {
      line.append(argument);
    }
  }
}
