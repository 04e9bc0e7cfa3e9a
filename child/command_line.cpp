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

void appendCommandLineArgument(WideTextBuilder& line, const WideUnit* argument) {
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

namespace {

bool isSeparator(WideUnit unit) {
  return unit == ' ' || unit == '\t';
}

// Reads the argument that starts at line into argument by the rules of buildChildCommandLineFromLine;
// returns where the next one may start. An argument is never longer than the line it comes from.
const WideUnit* splitNextArgument(const WideUnit* line, WideTextBuilder& argument) {
  bool quoted = false;
  const WideUnit* c = line;
  while (*c != 0 && (quoted || !isSeparator(*c))) {
    size_t backslashes = 0;
    while (*c == '\\') {
      ++backslashes;
      ++c;
    }
    if (*c == '"') {
      appendBackslashes(argument, backslashes / 2);
      if (backslashes % 2 == 1) {
        argument.append(WideUnit('"'));
        ++c;
      } else if (quoted && c[1] == '"') {
        argument.append(WideUnit('"'));
        c += 2;
        quoted = false;
      } else {
        quoted = !quoted;
        ++c;
      }
    } else {
      appendBackslashes(argument, backslashes);
      if (*c != 0 && (quoted || !isSeparator(*c))) argument.append(*c++);
    }
  }
  return c;
}

}  // namespace

bool buildChildCommandLineFromLine(const WideUnit* line, const WideUnit* firstArgument, WideUnit* commandLine,
                                   size_t capacity) {
  // Argument 0 of the line is skipped by its own rule; the child gets firstArgument in its place.
  const WideUnit* c = line;
  if (*c == '"') {
    for (++c; *c != 0 && *c != '"'; ++c) {
    }
    if (*c == '"') ++c;
  } else {
    while (*c != 0 && !isSeparator(*c)) ++c;
  }

  WideTextBuilder out(commandLine, capacity, true);
  appendCommandLineArgument(out, firstArgument);

  // One argument at a time through a buffer as long as the longest line the system passes.
  static WideUnit argument[commandLineCapacity];
  for (;;) {
    while (isSeparator(*c)) ++c;
    if (*c == 0) return !out.overflowed;
    WideTextBuilder text(argument, commandLineCapacity);
    c = splitNextArgument(c, text);
    out.append(WideUnit(' '));
    appendCommandLineArgument(out, argument);
  }
}
