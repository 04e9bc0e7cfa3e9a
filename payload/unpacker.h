// The file tree unpacker: writes every record below a directory (parent), or reads only the first
// record's name to find the entry library that the parent wrote below targetDirectory (child).
#pragma once

#include "base/process_state.h"

// Parent: writes every file below directory (an absolute path, created with the first file if need
// be), creating directories as names need them, then reads the frame to its end (its checksum, and
// nothing after the end marker) and closes the stream. The main thread decodes while writer threads
// create and write the files; on return every file is written and closed. Any damage ends the process
// with "Error, couldn't decode attached data.", possibly after files were written; a file that cannot
// be created or written ends it with that file's message, whichever failure comes first. Whether the
// directory is removed on exit is the caller's business (removeTargetOnExit, the failure cleanup).
void unpackPayload(const wchar_t* directory);

// For the failure cleanup, on the reporting thread: stops the writer threads and waits until each has
// closed the file it was writing (a failed start removes the tree, and Windows keeps a directory
// whose file is still open). Safe to call when unpacking has not started.
void abandonUnpacking();

// Child: reads the first record's name and writes targetDirectory, a backslash and that name into
// path. Reads nothing beyond the name and writes no file. A stream without records ends with "Error,
// couldn't decode attached data.": a child without an entry library has nothing to run.
void locateEntryLibrary(wchar_t path[pathCapacity]);

// True when the directory is known to exist afterwards (cached, a drive "X:", created, or already there).
bool makeDirectory(const wchar_t* path);

// Makes sure the directory holding path (everything before its last backslash) exists. Not
// thread-safe: the writer threads call it under a lock of their own.
void makeDirectoryChain(const wchar_t* path);
