// The file tree unpacker: writes every record below a directory (parent), or reads only the first
// record's name to find the entry library that the parent wrote below its directory (child).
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

// The security that the launcher gives what it makes for a tree (the per-run directory, a persistent
// tree's staging directory, folder and lock file): a protected DACL with one entry, full control for
// the process's user, inherited by everything below; the owner is the system's default for the
// process. Nothing is inherited from the parent folder, which may be one that every user can write
// (the system's temporary folder, which services and installers use): another user could otherwise
// put a library into the tree before the application loads it. Made once, on first use, on any
// thread; the process ends with "Error, couldn't unpack file to target path." and the system's error
// when its token cannot be read.
SECURITY_DESCRIPTOR* ownerOnlySecurity();

// The process's user, the one whom ownerOnlySecurity lets in (made with it).
PSID ownerOnlyUser();

// CreateDirectoryW(path, ownerOnlySecurity) on the extended-length form of path; its parents must
// exist. Returns 0, or the system's error: ERROR_ALREADY_EXISTS when anything of that name is there,
// which then was not made by this call and keeps whatever security it has.
DWORD makeOwnerOnlyDirectory(const wchar_t* path);

// For the failure cleanup, on the reporting thread: stops the writer threads and waits until each has
// closed the file it was writing (a failed start removes the tree, and Windows keeps a directory
// whose file is still open). Safe to call when unpacking has not started.
void abandonUnpacking();

// Child: reads the first record's name and writes directory (the parent's unpack directory), a
// backslash and that name into path. Reads nothing beyond the name and writes no file. A stream without records ends with "Error,
// couldn't decode attached data.": a child without an entry library has nothing to run.
void locateEntryLibrary(const wchar_t* directory, wchar_t path[pathCapacity]);

// True when the directory is known to exist afterwards (cached, a drive "X:", created, or already there).
bool makeDirectory(const wchar_t* path);

// Makes sure the directory holding path (everything before its last backslash) exists. Not
// thread-safe: the writer threads call it under a lock of their own.
void makeDirectoryChain(const wchar_t* path);
