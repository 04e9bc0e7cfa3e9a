// In-process entry (child role): find the entry library in the parent's tree, load it and run its
// run_code.
#pragma once

#include "base/process_state.h"
#include "payload/stream_reader.h"

// The export every entry library provides.
typedef int (*RunCodeFunction)(int argumentCount, wchar_t** arguments, const wchar_t* libraryPath);

// Reads the first record name from stream and writes directory (the parent's unpack directory), a
// backslash and that name into path. Reads nothing beyond the name and writes no file. A stream without
// records ends with "Error, couldn't decode attached data.": a child without an entry library has
// nothing to run.
void locateEntryLibrary(PayloadStream& stream, const wchar_t* directory, wchar_t path[pathCapacity]);

// The same from the entry library's name that `pack` writes among the image's constants, which spares
// a start the decoder, its history buffer and the payload's first block (about 2 ms under Wine). False,
// with path untouched, when the image has none (a launcher made around a ready block): the caller
// reads the payload then. A name that breaks a record name's rules ends as a damaged payload does.
bool locateEntryLibraryByConstant(const wchar_t* directory, wchar_t path[pathCapacity]);

// Loads the library at libraryPath (the payload's first record below directory, the parent's unpack
// directory, which is also searched for its dependencies), calls run_code with the C runtime's wide
// arguments and ends the process with its result. Failures end the process with status 2.
[[noreturn]] void runEntryLibrary(const wchar_t* directory, const wchar_t* libraryPath);
