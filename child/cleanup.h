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

// The console control handler: cleans up for Ctrl-C, Ctrl-Break, close, logoff and shutdown, and
// always returns FALSE so the system's default handling ends the process.
BOOL WINAPI onConsoleControl(DWORD event);
