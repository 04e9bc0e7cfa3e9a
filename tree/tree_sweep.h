// The sweep of ended runs' trees: what no ending removed (a parent killed hard, a power cut, a tree
// that a later instance still used when its run ended, a removal cut short) is removed by a later
// start of any launcher of the user, once no process runs from it.
//
// Where it looks: the folder of the default per-run template ({TEMP}), and the folder of the
// launcher's own per-run template when it was packed with another one whose folder part is fixed
// (paths/template_shape.h). Nothing else: a persistent tree's folder is never listed, and a persistent
// tree, which has no in-use mark, is never taken for an ended run's.
//
// What it removes: a directory whose name fits the template's last level (a cheap filter: names alone
// prove nothing), whose security is the launcher's owner-only one (tree/tree_security.h), whose in-use
// mark, with its text, it can open exclusively (tree/in_use_mark.h), and whose run's job has no
// process left (tree/tree_job.h; a program that the application started without handles holds no
// mark): no process runs from it; and such a directory with nothing in it at all, which is what a removal cut short after the mark
// went leaves. Anything else in the folder is never touched, however it is named. The mark goes last,
// so that what a sweep or an ending cut short leaves is found again by the next one; two sweeps at
// once take each tree once, as the exclusive open lets only one of them in.
//
// When: on a background thread (base/background_thread.h), started once the child has had its start
// to itself (the supervision's half a second) or has ended, which removes at most treesSweptPerStart
// trees; the rest are left for later starts. A start that finds nothing to sweep pays one listing of each
// folder; each directory of a tree's name costs one read of its security, and one open of its mark
// when that security is the launcher's. (Those are not bounded apart: a bound would leave the trees
// listed after as many running runs' trees or look-alikes to no start at all.) The run's ending gives
// it a little patience, then stops it (stopBackgroundThread) before anything else.
#pragma once

#include <windows.h>

#include "base/background_thread.h"
#include "base/process_state.h"

constexpr int treesSweptPerStart = 8;
constexpr int sweepFolderCapacity = 2;

// One start's sweep. The main thread writes everything in startTreeSweep, before the thread runs;
// the thread then reads the folders and levels, and background.stop.
struct TreeSweep {
  wchar_t folders[sweepFolderCapacity][pathCapacity];  // absolute, without a trailing backslash
  wchar_t levels[sweepFolderCapacity][pathCapacity];   // each folder's template's last level
  int folderCount;
  BackgroundThread background;
};

// Starts the sweep, for a run whose child has had its start. Nothing happens when the thread cannot be
// made: ended trees stay for a later start.
void startTreeSweep(TreeSweep& sweep);
