// The arguments joined into one command line as the launcher quotes each of them for its child: the
// tests' way to ask for the quoting of a whole vector. Header-only, for the host tests and the fuzzers
// as for the Windows tests.
#pragma once

#include <stddef.h>

#include "child/command_line.h"

inline void buildChildCommandLine(int count, const WideUnit* const* arguments, WideUnit* commandLine,
                                  size_t capacity) {
  WideTextBuilder line(commandLine, capacity);
  for (int i = 0; i < count; ++i) {
    if (i > 0) line.append(WideUnit(' '));
    appendCommandLineArgument(line, arguments[i]);
  }
}
