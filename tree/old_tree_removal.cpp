#include "tree/old_tree_removal.h"

#include <windows.h>

#include "base/wide_text.h"
#include "payload/tree_marker.h"
#include "tree/file_system.h"
#include "tree/tree_folder.h"
#include "tree/tree_lock.h"
#include "tree/tree_walk.h"

namespace {

// Retires the tree of identity x: when no instance holds its lock, its tree (if it carries a marker)
// and its staging directory are moved aside and its lock file goes.
void retireTree(PersistentTree& t, const wchar_t* x) {
  wchar_t path[pathCapacity];
  joinPath(path, t.folder, x);
  size_t treeLength = wideLength(path);
  appendWideText(path, pathCapacity, lockSuffix);
  OwnedHandle lock;
  if (openLock(t, path, LockMode::retiring, &lock) != LockResult::held) return;  // in use, or being retired
  path[treeLength] = 0;
  wchar_t marker[pathCapacity];
  joinPath(marker, path, markerName);
  if (existsAt(marker)) moveAside(t, path, x, 0);
  appendWideText(path, pathCapacity, stagingSuffix);
  if (existsAt(path)) moveAside(t, path, x, 0);
}

// One pass over the tree folder: retiring (first pass) or deleting what was moved aside (second pass).
void sweepTreeFolder(PersistentTree& t, bool deleting) {
  DirectoryListing listing;
  if (!listing.open(t.folder)) return;
  while (listing.next()) {
    if (t.removal.stop != 0) break;
    const WIN32_FIND_DATAW& found = listing.entry();
    wchar_t identity[treeIdentityLength + 1];
    FolderEntry kind = classifyFolderEntry(t, found, identity);
    if (deleting && kind == FolderEntry::movedAside) {
      wchar_t path[pathCapacity];
      joinPath(path, t.folder, found.cFileName);
      deleteDirectoryTree(path, &t.removal.stop);
    } else if (!deleting && kind == FolderEntry::otherBuild) {
      retireTree(t, identity);
    }
  }
}

}  // namespace

FolderEntry classifyFolderEntry(const PersistentTree& t, const WIN32_FIND_DATAW& found, wchar_t* identity) {
  const wchar_t* suffix = nullptr;
  if (!splitTreeName(found.cFileName, &suffix)) return FolderEntry::kept;
  for (size_t i = 0; i < treeIdentityLength; ++i) identity[i] = found.cFileName[i];
  identity[treeIdentityLength] = 0;
  if (startsWith(suffix, trashSuffix)) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderEntry::movedAside : FolderEntry::kept;
  }
  return equal(identity, t.identity) ? FolderEntry::kept : FolderEntry::otherBuild;
}

DWORD WINAPI removeOldTrees(void* tree) {
  PersistentTree& t = *static_cast<PersistentTree*>(tree);
  sweepTreeFolder(t, false);
  sweepTreeFolder(t, true);
  return 0;
}
