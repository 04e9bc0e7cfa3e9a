// The one walk over a tree that the launcher made (a per-run directory, a persistent tree, its staging
// or trash): for the marker's list of files, and for removing a tree. One rule for what it meets:
//
//   links      a junction or a symbolic link (any reparse point) is never followed, never has its
//              attributes changed, and is handed to the visitor as an entry; removing takes the link
//              itself away and leaves its target alone
//   Wine's     a Unix symbolic link to a directory shows under Wine as a directory reparse point with
//   tag 0      tag 0, which Windows never gives; every Win32 way of removing it removes its target
//              instead when that is empty, and refuses otherwise. Removing leaves such an entry alone
//              (and the directories above it stay)
//   read-only  removing clears the attribute of a file or directory that refused to go, never a link's
//   depth      none but the system's: paths are in the extended-length form, up to 32,767 units
//
// The walk's state is too large for a thread's stack (the console control thread's is not ours to
// size), so it is kept once and walks take turns: any thread may walk, also while another does. A
// removal with a deadline waits for its turn no longer than that.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/deadline.h"

// What a walk does with each thing it meets; each function returns false to stop the walk.
struct TreeVisitor {
  // A file, or a link of any kind: its full path (root's extended-length form, a backslash, the name
  // below root, which starts at path + rootLength + 1), its size, its attributes and, for a link, its
  // reparse tag.
  bool (*entry)(const wchar_t* path, size_t rootLength, uint64_t size, unsigned long attributes,
                unsigned long reparseTag, void* context);
  // A directory (the root included) after everything below it has been visited, or one that cannot be
  // listed.
  bool (*directoryDone)(const wchar_t* path, void* context);
  // True: within a directory, all of its files come before its subdirectories, so that a directory's
  // files are visited one after the other (the marker's layout); this costs a second listing of each
  // directory. False: entries in the order the system lists them.
  bool filesFirst;
};

// Visits everything below root (a plain absolute path), depth first. Names whose path would not fit
// the system's limit are left out. Returns false when a visitor stopped the walk or root cannot be
// listed, true otherwise.
bool walkTree(const wchar_t* root, const TreeVisitor& visitor, void* context);

// Removes everything below root and root itself by the rule above, as far as the system lets it: a
// file held open by another process, or an entry refused for any other reason, stays, and so do the
// directories above it. Stops between two removals once *stop is non-zero or deadline has passed
// (either may be null). Returns false when it left a link in the tree (one it could not or must not
// remove): such a tree must not be handed to anything that descends into links. True otherwise,
// whatever else stays.
bool removeTreeByWalk(const wchar_t* root, volatile long* stop = nullptr, const Deadline* deadline = nullptr);

// The same, returning whether root is gone afterwards.
bool deleteDirectoryTree(const wchar_t* root, volatile long* stop);
