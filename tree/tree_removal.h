// The launcher's own removal of a directory tree, over extended-length paths, so that no depth stops
// it. It never follows a junction or a symbolic link out of the tree: it removes the link itself.
#pragma once

// Removes everything below root and root itself, as far as the system lets it: a file held open by
// another process, or an entry refused for any other reason, stays, and so do the directories above
// it. root is an absolute plain path. Safe to call from several threads at once (they take turns).
//
// Returns false when it left a link in the tree (one it could not remove): such a tree must not be
// handed to anything that descends into links. True otherwise, whatever else stays.
bool removeTreeByWalk(const wchar_t* root);
