// The one ending of a parent's run, from whichever thread hears that the run ends: the main thread
// after the child, the console control thread, the session-end window's thread, a failure report.
// Below both the supervision, which starts the child, and the session-end window: neither of the two
// includes the other.
#pragma once

#include <windows.h>

#include "bootstrap/run_context.h"

// How long an ending may take. The whole ending has one deadline, budgetMs after it begins, and each of
// its waits gets at most what is left of it: the sweep's patience, the background threads' and the
// writers' stop, a running child's grace and its termination, the removal's walk and retries. What the
// deadline cuts short is left for a later start's sweep, marked as a tree.
struct CleanupLimits {
  DWORD budgetMs;         // the whole ending
  DWORD childGraceMs;     // a running child may end by itself this long before it is terminated
  DWORD sweepPatienceMs;  // the sweep (tree/tree_sweep.h) may go on this long before it is stopped
};

// Ctrl-C, Ctrl-Break, a failure and the parent's own end: nothing ends the process before the ending
// returns, but a removal that another program holds up must not keep the launcher for good. The
// budget holds the child's grace and about twenty seconds of removal. A sweep under way gets a quarter
// of a second more: a few small trees, without making the end of a short run wait noticeably.
constexpr CleanupLimits patientCleanup = {30000, 5000, 250};
// Console close, logoff and shutdown, and the session's end: the system ends the process about 5 s
// after it has told it, handler or not, so the whole ending must fit in 4. A 5 s grace would leave the
// removal no time at all; 1 s lets a child that ends at once do so and leaves the removal about 3 s.
// The sweep stops at once.
constexpr CleanupLimits hurriedCleanup = {4000, 1000, 0};

// The status of a run that the launcher ended before its application did: the one the system gives a
// program that a console's Ctrl-C, Ctrl-Break or close ended (STATUS_CONTROL_C_EXIT). A child that the
// ending terminates gets it too, so that it never reads as a success.
constexpr DWORD endedRunStatus = 0xC000013A;

// Makes run the one that the console control handler, the session-end window and failure reports
// end, and readies its ending. Called once, by the run sequence, before any of them can come.
void prepareEnding(RunContext& run);

// The ending: stops the sweep of ended runs' trees (after its patience), the removal of old trees and
// the writers before anything is removed, stops a running child (the grace of limits, then termination
// with endedRunStatus), and removes the run's tree, when it is this run's and no other process runs
// from it (its in-use mark, tree/in_use_mark.h, and the job of its child, child/child_job.h): a tree
// that a later instance or a program that the application started still uses stays whole, and the
// ending does not wait for them.
// All of it within the budget of limits. Returns the run's status: the child's exit status (1 when it
// cannot be read), or endedRunStatus when no child was started. Only the first call ends; a later one,
// on any thread, moves the ending's deadline and the child's grace earlier where its own end sooner,
// waits until the first is done and returns the same status.
DWORD endRun(RunContext& run, CleanupLimits limits);

// Start the sweep of ended runs' trees, and a persistent launcher's removal of older trees, under the
// ending's lock and only while the run is not ending: an ending that came first stopped what it found,
// and nothing may start behind it.
void startTreeSweepUnlessEnding(RunContext& run);
void startOldTreeRemovalUnlessEnding(RunContext& run);

// endRun for the run that prepareEnding was given: for the session-end window's procedure, which the
// system calls without a way to hand it the run.
DWORD endPreparedRun(CleanupLimits limits);

// Whether the run's ending has begun (once it has, its status is endRun's). Waits for an ending that
// is under way.
bool runHasEnded(RunContext& run);

// The console control handler: ends the run for Ctrl-C, Ctrl-Break, close, logoff and shutdown and
// then ends the process with the run's status, as the system's default handling would end it, but with
// that status on every system. In a console launcher Ctrl-C and Ctrl-Break belong to the application,
// which shares the console, from the moment its start begins (run.childStarting): the handler then
// returns TRUE at once, and the parent goes on waiting for its child and ends after it as after any
// other end; before that, they end the start. The ending runs on a thread of its own (see the
// handler's comment for why), which ends the process. The only console control handler of the
// launcher: the run sequence registers it once, before anything of the run that may load a library.
// Other events: FALSE, untouched.
BOOL WINAPI onConsoleControl(DWORD event);

// The failure cleanup (base/fatal.h), the only one: the run sequence sets it once, as the parent role
// begins. The failure path across threads:
//
//   step  thread                        what happens
//   1     any (the decoding main thread,  meets a failure and reports it through base/fatal
//         a writer, the main thread
//         launching the child)
//   2     the first reporter             wins the report (an atomic flag); a later reporter, on any
//                                        thread, waits there for good and prints nothing
//   3     a failing writer, before 1     has closed the file it was writing
//   4     the first reporter             endRun: stops the sweep, the removal thread and the writers (each
//                                        finishes its piece and closes its file), removes a staging
//                                        directory, stops a child, removes the per-run tree
//   5     the first reporter             stops loading libraries, prints its one line and exits with 2
void endFailedStart();
