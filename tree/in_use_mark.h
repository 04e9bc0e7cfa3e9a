// A per-run tree's in-use mark: the file IN_USE_MARK_NAME_TEXT at the tree's top, held open by every
// process that runs from the tree, for as long as it lives. The parent makes it right after the tree's
// directory and holds it in an inheritable handle, so that its child (a child of the launcher or an
// entry program) holds it too; a later instance that the application starts, which takes the child
// role and runs from the same tree, holds it by an open of its own. The system closes a dead process's
// handles, so a mark never outlives its holders. Whoever removes the tree first opens the mark
// exclusively: that open succeeds only when no one else holds it, and from then on no one can.
//
//   open       access                   sharing       held by
//   shared     read                     read, write   every process that runs from the tree
//   making     read, write (new file)   read, write   the parent, which writes the mark's text once
//   exclusive  read, write, delete      none          the run's own ending, which removes the tree;
//                                                     the mark goes with its close
//   taking     read, delete             none          a start's sweep (tree/tree_sweep.h), which
//                                                     removes the mark last, through this hold
//
// The mark carries inUseMarkText (payload/tree_marker.h), so that a tree can be told from anything
// else that looks like one.
#pragma once

#include <windows.h>

#include "tree/file_system.h"

// Parent: makes the mark in tree (a directory it has just made) and returns its hold, inheritable, or
// INVALID_HANDLE_VALUE with GetLastError() when it cannot be made.
HANDLE makeInUseMark(const wchar_t* tree);

// A process that runs from tree without having made it: holds the mark for the rest of the process.
// False when the mark is missing, held exclusively (the tree is being removed) or not a mark: the
// process must not run from the tree.
bool holdInUseMark(const wchar_t* tree);

enum class TreeUse {
  unused,  // *exclusive holds the mark (or there is none to hold): the tree may go
  inUse,   // another process holds it: the tree stays
};

// For removing tree: opens its mark exclusively, to be deleted when *exclusive closes. A tree without
// a mark (made by this process, which had not made the mark yet) counts as unused.
TreeUse takeTreeIfUnused(const wchar_t* tree, OwnedHandle* exclusive);

// For a tree whose removal gave up (a file that another process holds open), after its mark went:
// makes the mark again, held by no one, so that a later start's sweep takes the tree for an ended
// run's and finishes it. Nothing when it cannot be made.
void markTreeLeftBehind(const wchar_t* tree);

enum class EndedTree {
  taken,     // *exclusive holds the mark, which carries its text: the tree's run has ended
  inUse,     // another process holds the mark: the tree stays
  notATree,  // no mark, or a file that is not one: nothing of the launcher's, never touched
};

// For the sweep of ended runs' trees: opens tree's mark exclusively, without waiting (a tree in use is
// the usual case, and the sweep moves on), and checks its text. Unlike takeTreeIfUnused, the mark is
// not deleted when the hold closes: removeTakenTree deletes it last.
EndedTree takeEndedTree(const wchar_t* tree, OwnedHandle* exclusive);

// Removes a tree that takeEndedTree took: everything below it by the walk (tree/tree_walk.h), which
// stops between two removals once *stop is non-zero, then, only when nothing but the mark is left,
// the mark through the hold, and the directory. A removal that stops early, or meets files that other
// processes hold open, keeps the mark: what is left is still proved a tree, and a later sweep finishes
// it. The hold is closed either way. True when the tree is gone.
bool removeTakenTree(const wchar_t* tree, OwnedHandle* exclusive, volatile long* stop);
