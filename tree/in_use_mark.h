// A per-run tree's in-use mark: the file IN_USE_MARK_NAME_TEXT at the tree's top, held open by every
// process that runs from the tree, for as long as it lives. The parent makes it right after the tree's
// directory and holds it in an inheritable handle, so that its child (a child of the launcher or an
// entry program) holds it too; a later instance that the application starts, which takes the child
// role and runs from the same tree, holds it by an open of its own. The system closes a dead process's
// handles, so a mark never outlives its holders. Whoever removes the tree first opens the mark
// exclusively: that open succeeds only when no one else holds it, and from then on no one can. The
// mark goes last, so that a removal cut short at any step (a kill, a deadline, a file that another
// program holds) leaves a tree that a later sweep recognises and finishes. A process that the
// application starts without handing it handles cannot hold the mark; the run's job
// (tree/tree_job.h) counts it instead, and a tree is removed only when both say that nothing runs.
//
//   open       access                   sharing       held by
//   shared     read                     read, write   every process that runs from the tree
//   making     read, write (new file)   read, write   the parent, which writes the mark's text once
//   taking     read, delete             none          the run's own ending, and a start's sweep
//                                                     (tree/tree_sweep.h): whoever removes the
//                                                     tree, which removes the mark last, through
//                                                     this hold
//
// The mark carries inUseMarkText (payload/tree_marker.h), so that a tree can be told from anything
// else that looks like one.
#pragma once

#include <windows.h>

#include "base/deadline.h"
#include "tree/file_system.h"

// Parent: makes the mark in tree (a directory it has just made) and returns its hold, inheritable, or
// INVALID_HANDLE_VALUE with GetLastError() when it cannot be made (ERROR_PATH_NOT_FOUND when a sweep
// took the directory, still empty, for what a killed run left: see removeEmptyTreeDirectory).
HANDLE makeInUseMark(const wchar_t* tree);

// A process that runs from tree without having made it: holds the mark for the rest of the process.
// False when the mark is missing, held exclusively (the tree is being removed) or not a mark: the
// process must not run from the tree.
bool holdInUseMark(const wchar_t* tree);

enum class TreeHold {
  taken,     // *hold holds the mark exclusively, and the mark carries its text
  inUse,     // another process holds the mark: the tree stays
  notATree,  // no mark, or a file that is not one: nothing of the launcher's, never touched by a sweep
};

// For removing tree: opens its mark exclusively, without waiting longer than busyRetries pauses of the
// retry policy for a holder to let go (the run's ending: one, as a holder that has just ended may still
// be letting its handles go; the sweep: none, as a tree in use is the usual case), and checks its
// text. The mark is not deleted when the hold closes: removeMarkAndDirectory deletes it last, so that
// at every step of a removal what is left is still proved a tree.
TreeHold takeTree(const wchar_t* tree, OwnedHandle* hold, int busyRetries);

// Removes everything below tree but its mark, which this process holds without sharing (or nothing
// at all when it has none), by the walk (tree/tree_walk.h), which stops between two removals once
// *stop is non-zero or deadline has passed (either may be null). True when nothing but the mark is
// left, or nothing at all.
bool removeAllButTheMark(const wchar_t* tree, volatile long* stop, const Deadline* deadline);

// The last step of a removal, once nothing but the mark is left: the mark through *hold (when it holds
// one), then the directory. The hold is closed either way. True when the directory is gone. A directory
// that stays (held open by another program) is empty, and a later sweep takes it for what is left of a
// tree (removeEmptyTreeDirectory).
bool removeMarkAndDirectory(const wchar_t* tree, OwnedHandle* hold);

// For the sweep of ended runs' trees: removeAllButTheMark, then removeMarkAndDirectory when nothing
// else is left; otherwise the hold is closed and the mark stays, and a later sweep finishes the tree.
// True when the tree is gone.
bool removeTakenTree(const wchar_t* tree, OwnedHandle* hold, volatile long* stop);

// For the sweep: removes tree when it is an empty directory, which is what a run that was killed
// between the removal of its tree's mark and of its directory leaves (and, for a moment, a start that
// has made its directory and not yet its mark: makeInUseMark then fails with ERROR_PATH_NOT_FOUND, and
// that start makes both again). True when it went.
bool removeEmptyTreeDirectory(const wchar_t* tree);
