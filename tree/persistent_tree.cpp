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

// What a start sees of its tree: published when the marker checks; else damaged when something is at
// the tree's path, absent when nothing is. The look takes no lock: a running instance holds it shared,
// and a look under a shared hold would look like one.
TreeState lookAtTree(const TreePaths& t) {
  if (checkPersistentTree(t.path, t.identity)) return TreeState::published;
  return existsAt(t.path) ? TreeState::damaged : TreeState::absent;
}

enum class Hold {
  held,       // the tree is in use by this process: t.lock holds it shared
  lookAgain,  // it changed since the look (swapped, retired, or an exclusive holder was waited for)
  unusable,   // this start cannot run from it
};

// Why a lock that a start gave up on could not be had: it stayed busy, or it cannot be had at all.
FallbackReason lockFailure(DWORD started) {
  return waitedTooLong(started) ? FallbackReason::lockTimeout : FallbackReason::folderUnusable;
}

// Published -> in use. What may change between the look and the hold (a repair swapped the tree, a
// newer build retired it) is settled by reading the marker's first line again under it. Unusable:
// the cause in t.fallback.
Hold holdPublishedTree(PersistentTree& t, const TreeLock& lock, DWORD started) {
  OwnedHandle shared;
  LockResult result = openLock(lock, LockMode::shared, &shared);
  t.fallback = FallbackReason::folderUnusable;
  if (result == LockResult::unavailable) return Hold::unusable;
  if (result == LockResult::busy) {
    if (waitForExclusiveHolder(lock, started)) return Hold::lookAgain;
    t.fallback = lockFailure(started);
    return Hold::unusable;
  }
  if (!markerNamesIdentity(t.path, t.identity)) return Hold::lookAgain;
  // A whole tree that others may write is not run, whoever made it: it may hold anyone's library by
  // now. Nor is it touched: this start runs from a directory of its own.
  t.fallback = FallbackReason::writableByOthers;
  if (!treeIsPrivate(t.path)) return Hold::unusable;
  t.lock = shared.release();
  return Hold::held;
}

enum class Staging {
  published,  // this start published the tree where there was none
  repaired,   // this start published the tree in place of a damaged one
  lookAgain,  // another run published it, or held the lock exclusively and is done
  unusable,   // damaged in use, the lock cannot be had, or publishing failed or was abandoned
};

// Absent or damaged -> staging -> published, holding the lock exclusively (the damaged tree -> trash on
// the way). A damaged tree that running instances hold shared is damaged in use, and left alone.
// Unusable: the cause in t.fallback.
Staging stageTree(PersistentTree& t, const TreeLock& lock, DWORD started, Unpacking& unpacking,
                  PayloadStream& stream) {
  OwnedHandle exclusive;
  switch (takeExclusiveLock(lock, &exclusive, started)) {
    case ExclusiveLock::held:
      break;
    case ExclusiveLock::lookAgain:
      return Staging::lookAgain;
    case ExclusiveLock::inUse:
      // It may have been published, and its first instance started, between this run's look and its
      // try for the lock: a whole tree is used, not repaired. Else it is damaged in use.
      if (lookAtTree(t) == TreeState::published) return Staging::lookAgain;
      t.fallback = FallbackReason::damagedInUse;
      return Staging::unusable;
    case ExclusiveLock::failed:
      t.fallback = lockFailure(started);
      return Staging::unusable;
  }
  // Only one run at a time gets here; another may have published while this one waited.
  TreeState state = lookAtTree(t);
  if (state == TreeState::published) return Staging::lookAgain;
  if (!publishTree(t, &t.stagingInProgress, unpacking, stream, &t.fallback)) return Staging::unusable;
  return state == TreeState::damaged ? Staging::repaired : Staging::published;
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
  TreeStart published = TreeStart::warm;  // unpacked or repaired: by this start
  for (;;) {
    if (lookAtTree(t) == TreeState::published) {
      Hold hold = holdPublishedTree(t, lock, started);
      if (hold == Hold::held) return published;
      if (hold == Hold::unusable) return TreeStart::unusable;
      continue;
    }
    // Absent or damaged. Our own tree failing its check means something else is at work in this
    // folder: stop trying.
    if (published != TreeStart::warm) {
      t.fallback = FallbackReason::treeChanged;
      return TreeStart::unusable;
    }
    Staging staging = stageTree(t, lock, started, unpacking, stream);
    if (staging == Staging::unusable) return TreeStart::unusable;
    if (staging == Staging::published) published = TreeStart::unpacked;
    if (staging == Staging::repaired) published = TreeStart::repaired;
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
