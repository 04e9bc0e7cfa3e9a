#include "tree/persistent_tree.h"

#include <windows.h>

#include "base/background_thread.h"
#include "tree/file_system.h"
#include "tree/marker_file.h"
#include "tree/old_tree_removal.h"
#include "tree/tree_folder.h"
#include "tree/tree_lock.h"
#include "tree/tree_publishing.h"
#include "tree/tree_security.h"
#include "tree/tree_walk.h"

namespace {

// The removal thread (base/background_thread.h).
DWORD WINAPI runOldTreeRemoval(void* tree) {
  PersistentTree& t = *static_cast<PersistentTree*>(tree);
  removeOldTrees(t, &t.removal.stop);
  return 0;
}

}  // namespace

bool holdPersistentTree(const wchar_t* directory, const wchar_t* identity) {
  wchar_t lock[pathCapacity];
  copyWideText(lock, pathCapacity, directory);
  appendWideText(lock, pathCapacity, lockSuffix);
  // Shared as a running instance holds it, and inheritable as the parent's hold is; an existing lock
  // file only: a missing one means that the tree is gone or going.
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  OwnedHandle held = openFileAt(lock, GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!held.valid()) return false;
  // Under the hold nothing retires or swaps the tree: it is this identity's, or it was moved aside.
  if (!markerNamesIdentity(directory, identity)) return false;
  held.release();  // held until the process ends
  return true;
}

TreeStart preparePersistentTree(PersistentTree& t, Unpacking& unpacking, PayloadStream& stream, const wchar_t* directory,
                           const wchar_t* identity) {
  nameTree(t, directory, identity);
  startDirectoryCache(t.folders, nullptr);
  TreeLock lock = {t.lockPath, t.folder, &t.folders};

  DWORD started = GetTickCount();
  bool published = false;
  for (;;) {
    // The check runs without the lock: a running instance holds it shared, and a check under a shared
    // hold would look like one. What may change between the check and the hold (a repair swapped the
    // tree, a newer build retired it) is settled by reading the marker's first line again under it.
    if (checkPersistentTree(t.path, identity)) {
      OwnedHandle shared;
      LockResult result = openLock(lock, LockMode::shared, &shared);
      if (result == LockResult::unavailable) return TreeStart::unusable;
      if (result == LockResult::held) {
        if (markerNamesIdentity(t.path, identity)) {
          // A whole tree that others may write is not run, whoever made it: it may hold anyone's
          // library by now. Nor is it touched: this start runs from a directory of its own.
          if (!treeIsPrivate(t.path)) return TreeStart::unusable;
          t.lock = shared.release();
          return published ? TreeStart::unpacked : TreeStart::warm;
        }
      } else if (!waitForExclusiveHolder(lock, started)) {
        return TreeStart::unusable;
      }
      continue;
    }
    // Our own tree failing its check means something else is at work in this folder: stop trying.
    if (published) return TreeStart::unusable;

    OwnedHandle exclusive;
    switch (takeExclusiveLock(lock, &exclusive, started)) {
      case ExclusiveLock::held:
        break;
      case ExclusiveLock::lookAgain:
        continue;
      case ExclusiveLock::inUse:
        // Running instances hold the tree. It may have been published, and its first instance started,
        // between this run's check and its try for the lock: a whole tree is used, not repaired.
        if (checkPersistentTree(t.path, identity)) continue;
        return TreeStart::unusable;
      case ExclusiveLock::failed:
        return TreeStart::unusable;
    }
    // Only one run at a time gets here; another may have published while this one waited.
    bool ready = checkPersistentTree(t.path, identity);
    if (!ready) {
      ready = publishTree(t, &t.stagingInProgress, unpacking, stream);
      published = true;
    }
    exclusive.close();
    if (!ready) return TreeStart::unusable;
  }
}

bool oldTreesRemain(const PersistentTree& t) {
  return folderHoldsOldTrees(t);
}

void startOldTreeRemoval(PersistentTree& t) {
  startBackgroundThread(t.removal, runOldTreeRemoval, &t);  // without a thread, older trees wait
}

void abandonStaging(PersistentTree& t, const Deadline& deadline) {
  if (t.stagingInProgress != 0) removeTreeByWalk(t.stagingPath, nullptr, &deadline);
}
