// One run of the launcher: everything the run sequence makes and every way of ending it reaches, in
// one value that the run sequence owns and hands down. Units below take the parts they need as
// parameters; nothing of a run is kept in a unit's globals, so a step can run twice in one process (a
// persistent launcher that falls back to a per-run directory unpacks a second time).
//
// Threads and what each may touch:
//   main thread        everything, in the run sequence's order; the child's handle and the tree to
//                      remove are published under endLock
//   writer threads     unpacking, through its own locks (tree/unpacker.h)
//   removal thread     persistent.folder, persistent.identity, persistent.removal.stop
//   sweep thread       sweep (tree/tree_sweep.h): what the main thread wrote before it started, and
//                      sweep.background.stop
// The two background threads (base/background_thread.h) are started under endLock, and only while
// the run is not ending (bootstrap/cleanup.h), so that the ending, which stops them under endLock,
// finds every one that was started and none is started behind it.
//   progress window    waits on progress.treeReady, reads startTick and unpacking.bytesWritten;
//                      when the window is closed it is an ending thread (below)
//   ending threads     the console control thread, the session-end window's thread, the progress
//                      window's thread (closed by the person, or the session ends) and a thread that
//                      reports a failure: each calls endRun (bootstrap/cleanup.h), which holds endLock
//                      from its start to its end and touches the run only through the stopping calls
//                      of unpacking and persistent and the fields below endLock
#pragma once

#include <windows.h>

#include "base/deadline.h"
#include "base/process_state.h"
#include "payload/stream_reader.h"
#include "tree/persistent_tree.h"
#include "tree/tree_sweep.h"
#include "tree/unpacker.h"

// The progress window's part of the run (bootstrap/progress_window.h). The main thread writes thread
// and treeReady in startProgressWindow and closes them in closeProgressWindow; the window's thread
// only waits on treeReady.
struct ProgressWindow {
  HANDLE thread;     // the window's thread, or null when no window can belong to this run
  HANDLE treeReady;  // set by closeProgressWindow: the tree is complete, or the run ends
};

struct RunContext {
  // ---- the main thread's ----
  bool startedByParent;                  // the role, decided once at the start: true in the child
  DWORD startTick;                       // GetTickCount at the launcher's start
  wchar_t directory[pathCapacity];       // this run's tree (computeTargetDirectory)
  wchar_t entryPath[pathCapacity];       // the entry library (child) or the entry program (parent) in it
  PayloadStream stream;
  Unpacking unpacking;                   // also the writers', and stopped by the ending
  PersistentTree persistent;             // also the removal thread's, which starts under endLock and is
                                         // stopped by the ending
  TreeSweep sweep;                       // started under endLock once the child has had its start; the sweep
                                         // thread's, and stopped by the ending before anything else
  ProgressWindow progress;               // the window's thread and its signal to close

  // ---- the ending's, guarded by endLock ----
  // A critical section rather than a slim lock: a failure that the main thread reports while it holds
  // it runs the ending on that same thread, which must get in again.
  CRITICAL_SECTION endLock;
  bool ending;                           // set by the first endRun; from then on the main thread starts
                                         // nothing, and a later endRun only returns endStatus
  Deadline endDeadline;                  // when the ending must be done (base/deadline.h), and
  Deadline graceDeadline;                // until when a running child may end by itself: each set by
                                         // the first endRun and moved earlier by a later one in more
                                         // of a hurry before it waits for endLock; read without it
  DWORD endStatus;                       // the run's exit status, decided by the first endRun
  volatile bool childStarting;           // set right before the child's start: from then on a console
                                         // launcher's Ctrl-C is the application's; read without the lock
                                         // by the console control handler
  HANDLE child;                          // the started child's process, set by the main thread right
                                         // after the start; never closed (the process ends after it)
  DWORD childId;                         // its process id, set with it
  HANDLE job;                            // the job that the child and every process the application
                                         // starts belong to (child/child_job.h), or null when the child
                                         // runs without one; set with the child, never closed
  bool removeOnEnd;                      // the tree at removal is this run's to remove
  wchar_t removal[pathCapacity];         // written before removeOnEnd is set, then never again
  HANDLE inUseMark;                      // the parent's hold on the tree's in-use mark, or null; the
                                         // ending closes it before it tries to remove the tree
};
