// The file tree unpacker: writes every record below targetDirectory (parent), or stops at the first
// record's name and hands over to the entry library (child).
#pragma once

// Parent: writes every file, creating directories as names need them, then closes the stream.
// Child: sets entryLibraryPath from the first name and calls runEntryLibrary(), which does not return.
void unpackPayload();

// True when the directory is known to exist afterwards (cached, a drive "X:", created, or already there).
bool makeDirectory(const wchar_t* path);

// Makes sure the directory holding path (everything before its last backslash) exists.
void makeDirectoryChain(const wchar_t* path);
