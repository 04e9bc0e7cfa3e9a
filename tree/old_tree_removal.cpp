#include "tree/old_tree_removal.h"

#include <windows.h>

#include "base/wide_text.h"
#include "payload/tree_marker.h"
#include "tree/file_system.h"
#include "tree/tree_folder.h"
#include "tree/tree_lock.h"
#include "tree/tree_walk.h"

namespace {

// Retires the tree of identity x in folder: when no instance holds its lock, its tree (if it carries a
// marker) and its staging directory are moved aside and its lock file goes.
void retireTree(const wchar_t* folder, const wchar_t* x) {
  wchar_t path[pathCapacity];
  joinPath(path, folder, x);
  size_t treeLength = wideLength(path);
  appendWideText(path, pathCapacity, lockSuffix);
  OwnedHandle lock;
  // Never makes the folder: the directory cache is the main thread's.
  TreeLock retired = {path, folder, nullptr};
  if (openLock(retired, LockMode::retiring, &lock) != LockResult::held) return;  // in use, or being retired
  path[treeLength] = 0;
  wchar_t marker[pathCapacity];
  joinPath(marker, path, markerName);
  if (existsAt(marker)) moveAside(folder, path, x, 0);
  appendWideText(path, pathCapacity, stagingSuffix);
  if (existsAt(path)) moveAside(folder, path, x, 0);
}

// What the removal does with an entry of the tree folder.
enum class FolderEntry {
  kept,        // this build's tree, lock or staging, or anything not named as a tree's
  otherBuild,  // another identity's tree, lock or staging: retired when no instance holds it
  movedAside,  // a directory that a retirement or a repair moved aside: deleted
};

// The identity of the entry found, when its name is a tree's, goes into identity (treeIdentityLength +
// 1 units).
FolderEntry classifyFolderEntry(const TreePaths& t, const WIN32_FIND_DATAW& found, wchar_t* identity) {
  const wchar_t* suffix = nullptr;
  if (!splitTreeName(found.cFileName, &suffix)) return FolderEntry::kept;
  for (size_t i = 0; i < treeIdentityLength; ++i) identity[i] = found.cFileName[i];
  identity[treeIdentityLength] = 0;
  if (wideTextStartsWith(suffix, trashSuffix)) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderEntry::movedAside : FolderEntry::kept;
  }
  return sameWideText(identity, t.identity) ? FolderEntry::kept : FolderEntry::otherBuild;
}

// One pass over the tree folder: retiring (first pass) or deleting what was moved aside (second pass).
void sweepTreeFolder(const TreePaths& t, volatile LONG* stop, bool deleting) {
  DirectoryListing listing;
  if (!listing.open(t.folder)) return;
  while (listing.next()) {
    if (*stop != 0) break;
    const WIN32_FIND_DATAW& found = listing.entry();
    wchar_t identity[treeIdentityLength + 1];
    FolderEntry kind = classifyFolderEntry(t, found, identity);
    if (deleting && kind == FolderEntry::movedAside) {
      wchar_t path[pathCapacity];
      joinPath(path, t.folder, found.cFileName);
      deleteDirectoryTree(path, stop);
    } else if (!deleting && kind == FolderEntry::otherBuild) {
      retireTree(t.folder, identity);
    }
  }
}

}  // namespace

void removeOldTrees(const TreePaths& tree, volatile LONG* stop) {
  sweepTreeFolder(tree, stop, false);
  sweepTreeFolder(tree, stop, true);
}

bool folderHoldsOldTrees(const TreePaths& tree) {
  DirectoryListing listing;
  if (!listing.open(tree.folder)) return false;
  while (listing.next()) {
    wchar_t identity[treeIdentityLength + 1];
    if (classifyFolderEntry(tree, listing.entry(), identity) != FolderEntry::kept) return true;
  }
  return false;
}
