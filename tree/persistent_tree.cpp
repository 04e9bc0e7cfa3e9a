#include "tree/persistent_tree.h"

#include <windows.h>

#include "base/background_thread.h"
#include "base/wide_text.h"
#include "payload/stream_reader.h"
#include "payload/tree_marker.h"
#include "tree/file_system.h"
#include "tree/marker_file.h"
#include "tree/old_tree_removal.h"
#include "tree/tree_folder.h"
#include "tree/tree_lock.h"
#include "tree/tree_publishing.h"
#include "tree/tree_security.h"
#include "tree/tree_walk.h"
#include "tree/unpacker.h"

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
  t.identity = identity;
  copyWideText(t.path, pathCapacity, directory);
  copyWideText(t.folder, pathCapacity, directory);
  startDirectoryCache(t.folders, nullptr);
  for (size_t i = wideLength(t.folder); i > 0; --i) {
    if (t.folder[i - 1] == L'\\') {
      t.folder[i - 1] = 0;
      break;
    }
  }
  copyWideText(t.lockPath, pathCapacity, directory);
  appendWideText(t.lockPath, pathCapacity, lockSuffix);
  copyWideText(t.stagingPath, pathCapacity, directory);
  appendWideText(t.stagingPath, pathCapacity, stagingSuffix);

  DWORD started = GetTickCount();
  bool published = false;
  for (;;) {
    // The check runs without the lock: a running instance holds it shared, and a check under a shared
    // hold would look like one. What may change between the check and the hold (a repair swapped the
    // tree, a newer build retired it) is settled by reading the marker's first line again under it.
    if (checkPersistentTree(t.path, identity)) {
      OwnedHandle shared;
      LockResult result = openLock(t, t.lockPath, LockMode::shared, &shared);
      if (result == LockResult::unavailable) return TreeStart::unusable;
      if (result == LockResult::held) {
        if (markerNamesIdentity(t.path, identity)) {
          // A whole tree that others may write is not run, whoever made it: it may hold anyone's
          // library by now. Nor is it touched: this start runs from a directory of its own.
          if (!treeIsPrivate(t.path)) return TreeStart::unusable;
          t.lock = shared.release();
          return published ? TreeStart::unpacked : TreeStart::warm;
        }
      } else if (!waitForExclusiveHolder(t, started)) {
        return TreeStart::unusable;
      }
      continue;
    }
    // Our own tree failing its check means something else is at work in this folder: stop trying.
    if (published) return TreeStart::unusable;

    OwnedHandle exclusive;
    switch (takeExclusiveLock(t, &exclusive, started)) {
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
      ready = publishTree(t, unpacking, stream);
      published = true;
    }
    exclusive.close();
    if (!ready) return TreeStart::unusable;
  }
}

bool oldTreesRemain(const PersistentTree& t) {
  DirectoryListing listing;
  if (!listing.open(t.folder)) return false;
  while (listing.next()) {
    wchar_t identity[treeIdentityLength + 1];
    if (classifyFolderEntry(t, listing.entry(), identity) != FolderEntry::kept) return true;
  }
  return false;
}

void startOldTreeRemoval(PersistentTree& t) {
  startBackgroundThread(t.removal, removeOldTrees, &t);  // without a thread, older trees wait
}

void abandonStaging(PersistentTree& t, const Deadline& deadline) {
  if (t.stagingInProgress != 0) removeTreeByWalk(t.stagingPath, nullptr, &deadline);
}
