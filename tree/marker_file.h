// A persistent tree's marker file, written last into a finished tree and read at every start: writing
// it, reading its first line alone (whose tree a hold is on), and reading it whole for the check.
#pragma once

// True when directory holds the marker of identity and every file that the marker lists, with its
// size: one attribute query per file, no file is read.
bool checkPersistentTree(const wchar_t* directory, const wchar_t* identity);

// Writes the marker of identity into directory, listing every file below it. False when the marker
// cannot be written; a partial marker is then left, which no check accepts.
bool writeTreeMarker(const wchar_t* directory, const wchar_t* identity);

// True when the marker at directory begins with identity's line. The line has one length, the prefix's,
// an identity's and its LF: one read of that many bytes.
bool markerNamesIdentity(const wchar_t* directory, const wchar_t* identity);
