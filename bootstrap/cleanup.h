// The parent's cleanup: stop a running child, then remove targetDirectory, from whichever thread
// hears that the run ends (the main thread after the child, the console control thread, the
// session-end window's thread, a failure report). Below both the supervision, which starts the child
// and publishes its handle here, and the session-end window, which calls the cleanup: neither of the
// two includes the other.
#pragma once

#include <windows.h>

// How long a cleanup may take: first a running child's grace, then the deletion's retries.
struct CleanupLimits {
  DWORD childGraceMs;  // a running child may end by itself this long before it is terminated
  DWORD retryForMs;    // no retry of the deletion starts after this long (INFINITE: all its retries)
};

// Ctrl-C, Ctrl-Break and the parent's own end: nothing ends the process before the cleanup returns.
constexpr CleanupLimits patientCleanup = {5000, INFINITE};
// Console close, logoff and shutdown, and the session's end: the system ends the process about 5 s
// after it has told it, handler or not. A 5 s grace would leave the deletion no time at all; 1 s lets
// a child that ends at once do so and leaves the deletion about 3 s before the last retry starts.
constexpr CleanupLimits hurriedCleanup = {1000, 3000};

// Stops a running child (the grace of limits, then termination) and removes targetDirectory with
// retries, if unpacking has begun. Any thread may call it, also while another runs it.
void stopChildAndRemoveTarget(CleanupLimits limits);

// Makes process the child that stopChildAndRemoveTarget stops (nullptr: none). The caller keeps
// ownership: it closes the handle only after publishing nullptr. runChildProcess publishes the
// launched child; tests publish one of their own.
void publishChildProcess(HANDLE process);

// The console control handler: stops the removal of old trees, then cleans up for Ctrl-C, Ctrl-Break,
// close, logoff and shutdown, and returns FALSE so the system's default handling ends the process.
// In a console launcher Ctrl-C and Ctrl-Break belong to the application, which shares the console: the
// handler returns TRUE at once, and the parent goes on waiting for its child and cleans up after its
// end as after any other. The only console control handler of the launcher: the run sequence
// registers it once.
BOOL WINAPI onConsoleControl(DWORD event);

// The failure cleanup (base/fatal.h), the only one: the run sequence sets it once, as the parent role
// begins. Each of its steps does nothing when its part of the run has not begun, so it needs no
// replacing as the run goes on. The failure path across threads:
//
//   step  thread                        what happens
//   1     any (the decoding main thread,  meets a failure and reports it through base/fatal
//         a writer, the main thread
//         launching the child)
//   2     the first reporter             wins the report (an atomic flag); a later reporter, on any
//                                        thread, waits there for good and prints nothing
//   3     a failing writer, before 1     has closed the file it was writing
//   4     the first reporter             abandonUnpacking: the other writers finish their piece, close
//                                        their files and end; it waits until all have
//   5     the first reporter             stopOldTreeRemoval: the removal thread stops between two steps
//   6     the first reporter             abandonStaging: a persistent tree's staging directory goes
//   7     the first reporter             stopChildAndRemoveTarget(patientCleanup): the per-run
//                                        directory goes, when removeTargetOnExit says it is this start's
//   8     the first reporter             stops loading libraries, prints its one line and exits with 2
//
// The unpacker clears the failure cleanup (and removeTargetOnExit) when its directory is not this
// start's: nothing of another's may be removed.
void cleanUpFailedStart();
