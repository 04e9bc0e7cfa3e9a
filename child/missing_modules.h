// Why the entry did not load or start, in words a user can act on: which library or program, and the
// DLLs it needs, directly or through the tree's DLLs it loads, that are in neither the unpacked tree
// nor the system folder, the places the loader searched (child/entry_library.cpp for a library, the
// program's own folder for a program), or that are in the tree but not x86-64 DLLs.
#pragma once

#include <stddef.h>

// Writes into text (capacity bytes, UTF-8, terminated) what follows the system's error in the load
// failure's line: "'<libraryPath>' needs a.dll, b.dll (for a.dll), found neither in the unpacked
// folder nor on the system." (b.dll is needed by a.dll of the tree), and "... needs c.dll, which in the
// unpacked folder is not an x86-64 DLL.", when error is 126 or 193 and the scan finds such DLLs, else
// "Entry library: '<libraryPath>'.". directory is the tree's top. A library whose headers cannot be
// read is only named; a list too long for text ends in "...". Reads files; changes nothing.
void describeLoadFailure(const wchar_t* directory, const wchar_t* libraryPath, unsigned long error, char* text,
                         size_t capacity);

// For an entry program whose process ended with status: when status is one that the loader ends a
// process with before the program's first instruction (0xC0000135, 0xC000007B) and the scan of the
// program and the tree's DLLs it reaches finds the DLLs to blame, writes the whole line into text
// ("Error, start program. (status 0xC0000135: ...) '<programPath>' needs x.dll, found neither in the
// unpacked folder nor on the system.") and returns true. Otherwise false, and text says nothing.
bool describeProgramStartFailure(const wchar_t* programPath, unsigned long status, char* text, size_t capacity);
