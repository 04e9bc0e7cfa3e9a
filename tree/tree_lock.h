// The lock protocol of a persistent tree. Each tree has a lock file beside it, and a lock is an open of
// that file with a sharing mode. The system closes a dead process's handles, so a lock never outlives
// its holder.
//
//   mode       access           sharing   held by
//   shared     read             read      a running instance (inheritable: its child holds it too)
//   probe      read             read      a start, for a moment: does anyone hold it exclusively?
//   exclusive  read and write   none      the one run that unpacks, repairs or swaps the tree
//   retiring   exclusive, and delete on close: a start retiring another build's tree
//
// An exclusive open succeeds only when no instance runs; a failed one is told apart by a probe: a
// probe that is refused means an exclusive holder (wait for it, at most two minutes in all); a probe
// that succeeds three times, with pauses, means shared holders, that is running instances (a second
// start's probe lasts microseconds).
#pragma once

#include <windows.h>

#include "tree/file_system.h"
#include "tree/unpacker.h"

enum class LockMode {
  shared,     // a running instance: inheritable, so that the child holds it too
  probe,      // shared, for a moment: is anyone holding it exclusively?
  exclusive,  // unpacking, swapping: no one else may hold it
  retiring,   // exclusive, and the lock file goes when it is closed
};

enum class LockResult {
  held,         // the handle holds the lock in the mode asked for
  busy,         // a sharing violation: someone holds it in a mode that excludes this one
  unavailable,  // it cannot be opened (a folder the user may not write, or one that cannot be made)
};

// A tree's lock file and the folder it lies in. The first open of a template finds the folder missing
// and makes it, the user's alone (the folders above it as any), with folders: the main thread's
// directory cache. Null folders: the folder is never made (the removal thread's opens).
struct TreeLock {
  const wchar_t* path;
  const wchar_t* folder;
  DirectoryCache* folders;
};

// Opens the lock file in mode, into *handle when held.
LockResult openLock(const TreeLock& lock, LockMode mode, OwnedHandle* handle);

// Waits until no one holds the lock exclusively (a run unpacking, swapping or retiring the tree). False
// when the start (at tick count since) has waited two minutes in all, or the lock cannot be had.
bool waitForExclusiveHolder(const TreeLock& lock, DWORD since);

// True when a start (at tick count since) has waited for an exclusive holder as long as it may: what
// tells a lock that stayed busy from one that cannot be had, when either gives up.
bool waitedTooLong(DWORD since);

enum class ExclusiveLock {
  held,       // *handle holds the lock exclusively
  lookAgain,  // another run held it exclusively and is done: the tree may be whole now
  inUse,      // running instances hold it: their tree must not be touched
  failed,     // the lock cannot be had (folder not writable, waited too long)
};

// Takes the lock exclusively into *handle, telling running instances from another run that holds it
// exclusively (waited for, as waitForExclusiveHolder); since is the start's tick count.
ExclusiveLock takeExclusiveLock(const TreeLock& lock, OwnedHandle* handle, DWORD since);
