// The check of a persistent tree's marker text (its layout is in payload/tree_marker.h): the first
// line names the identity, every file line names a file of the tree with its size, which is looked up
// (one attribute query per file, on several threads for a large tree), and the end line counts them.
#pragma once

#include <stddef.h>

// True when line (terminated where its LF was) is the marker's first line for identity.
bool lineIsFirstMarkerLine(const char* line, const wchar_t* identity);

// True when text (size bytes, the whole marker) is identity's marker of tree: its first line names
// identity, each file line names a file of tree with its size, and its end line counts them; nothing
// follows. The first and end lines are terminated in place.
bool checkMarkerText(char* text, size_t size, const wchar_t* tree, const wchar_t* identity);
