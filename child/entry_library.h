// In-process entry (child role): load the entry library from the unpacked tree and run its run_code.
#pragma once

// The export every entry library provides.
typedef int (*RunCodeFunction)(int argumentCount, wchar_t** arguments, const wchar_t* libraryPath);

// Loads the library at libraryPath (the payload's first record below directory, the parent's unpack
// directory, which is also searched for its dependencies), calls run_code with the C runtime's wide
// arguments and ends the process with its result. Failures end the process with status 2.
[[noreturn]] void runEntryLibrary(const wchar_t* directory, const wchar_t* libraryPath);
