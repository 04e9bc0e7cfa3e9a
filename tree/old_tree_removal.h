// The removal of older trees from a persistent tree's folder, meant for a thread of its own: other
// builds' trees that no instance runs from are retired (moved aside, their lock files deleted), and
// what retirements and repairs moved aside is deleted. Each step is one removal or one rename, and no
// step takes a lock that a start waits for; what is left when the process ends goes with a later start.
#pragma once

#include <windows.h>

#include "tree/tree_folder.h"

// Retires the trees of other identities than tree's in tree's folder, then deletes what was moved
// aside; stops before the next step once *stop is set.
void removeOldTrees(const TreePaths& tree, volatile LONG* stop);

// True when tree's folder holds something for removeOldTrees: another build's tree, lock or staging
// directory, or something moved aside. One listing of the folder.
bool folderHoldsOldTrees(const TreePaths& tree);
