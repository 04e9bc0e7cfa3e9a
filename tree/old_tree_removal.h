// The removal of older trees from a persistent tree's folder, on a thread of its own: other builds'
// trees that no instance runs from are retired (moved aside, their lock files deleted), and what
// retirements and repairs moved aside is deleted.
#pragma once

#include <windows.h>

#include "tree/persistent_tree.h"

// What the removal thread does with an entry of the tree folder.
enum class FolderEntry {
  kept,        // this build's tree, lock or staging, or anything not named as a tree's
  otherBuild,  // another identity's tree, lock or staging: retired when no instance holds it
  movedAside,  // a directory that a retirement or a repair moved aside: deleted
};

// What the removal thread does with the folder entry found; its identity (when the name is a tree's)
// goes into identity (treeIdentityLength + 1 units).
FolderEntry classifyFolderEntry(const PersistentTree& t, const WIN32_FIND_DATAW& found, wchar_t* identity);

// The removal thread (base/background_thread.h): retires, then deletes; tree is the PersistentTree.
DWORD WINAPI removeOldTrees(void* tree);
