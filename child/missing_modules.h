// Why the entry library did not load, in words a user can act on: which library, and for a missing
// module (error 126) the DLLs its import table names that are in neither the unpacked tree nor the
// system folder, the places the child lets the loader search (child/entry_library.cpp).
#pragma once

#include <stddef.h>

// Writes into text (capacity bytes, UTF-8, terminated) what follows the system's error in the load
// failure's line: "'<libraryPath>' needs a.dll, b.dll, found neither in the unpacked folder nor on the
// system." when error is 126 and the library's imports name such modules, else "Entry library:
// '<libraryPath>'.". directory is the tree's top. A library whose headers cannot be read is only
// named; a list too long for text ends in "...". Reads the file; changes nothing.
void describeLoadFailure(const wchar_t* directory, const wchar_t* libraryPath, unsigned long error, char* text,
                         size_t capacity);
