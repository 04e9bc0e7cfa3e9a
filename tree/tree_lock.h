// The lock protocol of a persistent tree: a lock is an open of the lock file beside the tree, with a
// sharing mode that says who holds it (the table in tree/persistent_tree.h). Opening it in each mode,
// waiting for a run that holds it exclusively, and taking it exclusively to unpack, repair or swap.
#pragma once

#include <windows.h>

#include "tree/file_system.h"
#include "tree/persistent_tree.h"

enum class LockResult { held, busy, unavailable };

enum class LockMode {
  shared,     // a running instance: inheritable, so that the child holds it too
  probe,      // shared, for a moment: is anyone holding it exclusively?
  exclusive,  // unpacking, swapping: no one else may hold it
  retiring,   // exclusive, and the lock file goes when it is closed
};

// Opens the lock file at path in mode: held (in *handle), busy (a sharing violation: someone holds it in
// a mode that excludes this one) or unavailable. The first open of a template makes its folder, the
// user's alone, when it is missing (not in the retiring mode, which runs on the removal thread).
LockResult openLock(PersistentTree& t, const wchar_t* path, LockMode mode, OwnedHandle* handle);

// Waits until no one holds the lock exclusively (a run unpacking, swapping or retiring the tree). False
// when the start (at tick count since) has waited lockHolderWaitMs in all, or the lock cannot be had.
bool waitForExclusiveHolder(PersistentTree& t, DWORD since);

enum class ExclusiveLock {
  held,       // *handle holds the lock exclusively
  lookAgain,  // another run held it exclusively and is done: the tree may be whole now
  inUse,      // running instances hold it: their tree must not be touched
  failed,     // the lock cannot be had (folder not writable, waited too long)
};

// Takes the tree's lock exclusively into *handle; since is the start's tick count, for the wait.
ExclusiveLock takeExclusiveLock(PersistentTree& t, OwnedHandle* handle, DWORD since);
