// In-process entry (child role): find the entry library in the parent's tree, load it and run its
// run_code.
#pragma once

#include "base/process_state.h"

// The export every entry library provides.
typedef int (*RunCodeFunction)(int argumentCount, wchar_t** arguments, const wchar_t* libraryPath);

// Writes directory (the tree the parent unpacked), a backslash and the entry library's record name into
// path: the name that `pack` writes among the image's constants, so that a start needs neither the
// decoder, nor its history buffer, nor the payload's first block (about 2 ms under Wine). Opens no
// file. An image without the name, or with one that breaks a record name's rules, is none that pack
// wrote: the process ends as for a damaged payload, with "Error, couldn't decode attached data.".
void locateEntryLibrary(const wchar_t* directory, wchar_t path[pathCapacity]);

// Loads the library at libraryPath (the payload's first record below directory, the parent's unpack
// directory, which is also searched for its dependencies), calls run_code with the C runtime's wide
// arguments and ends the process with its result. Failures end the process with status 2.
[[noreturn]] void runEntryLibrary(const wchar_t* directory, const wchar_t* libraryPath);
