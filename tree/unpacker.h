// The file tree unpacker (parent role): writes every record below a directory.
#pragma once

#include "base/process_state.h"

// Parent: makes directory (an absolute path) itself with makeOwnerOnlyDirectory, after its missing
// parents, then writes every file below it, creating directories as names need them, then reads the
// frame to its end (its checksum, and nothing after the end marker) and closes the stream. The main
// thread decodes while writer threads create and write the files; on return every file is written and
// closed. A directory that already exists, or cannot be made, ends the process with "Error, failed to
// open '<directory>' for writing." before anything is written, without the failure cleanup and with
// removeTargetOnExit cleared: a directory that this start did not make is never removed. Any damage
// ends the process with "Error, couldn't decode attached data.", possibly after files were written; a
// file that cannot be created or written ends it with that file's message, whichever failure comes
// first. Whether the directory is removed on exit is the caller's business (removeTargetOnExit, the
// failure cleanup).
void unpackPayload(const wchar_t* directory);

// For the failure cleanup, on the reporting thread: stops the writer threads and waits until each has
// closed the file it was writing (a failed start removes the tree, and Windows keeps a directory
// whose file is still open). Safe to call when unpacking has not started.
void abandonUnpacking();

// True when the directory is known to exist afterwards (cached, a drive "X:", created, or already there).
bool makeDirectory(const wchar_t* path);

// Makes sure the directory holding path (everything before its last backslash) exists. Not
// thread-safe: the writer threads call it under a lock of their own.
void makeDirectoryChain(const wchar_t* path);
