// The child's command line: arguments joined with single blanks, each quoted so that the Windows
// splitting rules (CommandLineToArgvW, the C runtime) give it back unit for unit. No Win32: shared with
// the host tests and fuzzers.
#pragma once

#include <stddef.h>

#include "base/wide_text.h"

// API oddity: CreateProcessW takes at most 32,767 units with the terminator, so 32,766 of text. Windows
// refuses a longer line; Wine cuts it to that length without a word, so the child would lose the end
// of its last argument. A longer text is therefore never built.
constexpr size_t commandLineCapacity = 32767;

// Appends argument to line, quoted when it needs to be; an empty argument is written as "" so that the
// child still sees it. Text that would not fit aborts the process; nothing is truncated.
void appendCommandLineArgument(WideTextBuilder& line, const WideUnit* argument);

// The arguments that the shell's CommandLineToArgvW would split line into, each written as
// appendCommandLineArgument writes it and joined with single blanks, with argument 0
// replaced by firstArgument, without the shell library: its rules are few and fixed. Argument 0 is
// read apart (from a leading quote to the next quote, without escapes, or up to the first blank or
// tab); after it, arguments are separated by blanks and tabs outside quotes; n backslashes before a
// quote give n/2 backslashes and, for odd n, a literal quote, for even n a quote that opens or closes
// a section; inside a section two quotes in a row give one literal quote and close it; other
// backslashes are literal. An empty line gives argument 0 alone. False, with the text cut, when it
// does not fit capacity: argument 0 may be longer than the one it replaces.
bool buildChildCommandLineFromLine(const WideUnit* line, const WideUnit* firstArgument, WideUnit* commandLine,
                                   size_t capacity);
