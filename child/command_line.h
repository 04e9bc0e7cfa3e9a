// The child's command line: arguments joined with single blanks, each quoted so that the Windows
// splitting rules (CommandLineToArgvW, the C runtime) give it back unit for unit. No Win32: shared with
// the host tests and fuzzers.
#pragma once

#include <stddef.h>

#include "bootstrap/wide_text.h"

constexpr size_t commandLineCapacity = 32768;  // CreateProcessW takes at most 32,767 units and the terminator

// Writes the joined arguments into commandLine (capacity units). An empty argument is written as ""
// so that the child still sees it. Text that would not fit aborts the process; nothing is truncated.
void buildChildCommandLine(int count, const WideUnit* const* arguments, WideUnit* commandLine,
                           size_t capacity);
