// The launcher's account of its own start, for a person asking why a start is slow or where it
// unpacked: with KORVAL_ONEFILE_DEBUG in its environment (the run sequence reads it, paths/run_variables.h),
// one line per decision on standard error, and nothing at all without it. Every line reads
//
//   korval-onefile: <role> <process id> [+<ms> ms] <what> ...
//
// <role> is parent, child or in-process (a warm start that runs the application in its own process),
// and <ms> the time since the process's start was first taken (startDebugLines). The lines are the
// person's, not a program's: the application's own output on the same stream is told apart by the
// prefix.
//
// Writing never fails the run, never reports a failure, takes no lock and allocates nothing (the
// line is built on the caller's stack), so that any thread may write at any point: the ending's, a
// background thread's, one that holds a slim lock (base/slim_lock.h). A process without a standard
// error (a GUI launcher started without handles) writes nothing. A line too long is cut, not refused.
#pragma once

#include <windows.h>

enum class DebugRole {
  parent,     // a launcher started by anyone but a running parent of the same file
  child,      // started by its parent, to run the application from the parent's tree
  inProcess,  // a parent whose warm start runs the application itself
};

// Turns the lines on (wanted) or leaves them off, and takes the time that the lines count from. The
// main thread, once, at the start, before any other thread of the launcher runs.
void startDebugLines(bool wanted);

// Whether lines are written.
bool debugLinesWanted();

// The role that the lines name from now on. The main thread, before it starts another thread.
void setDebugRole(DebugRole role);

// Milliseconds since startDebugLines: the start of a phase whose length a line gives.
DWORD debugMilliseconds();

// Writes one line (prefix, role, time, then format with its arguments, then CRLF) to standard error in
// one write: UTF-16 to a console, UTF-8 to anything else. Nothing when the lines are off. format
// knows %s (narrow text), %ls (wide text), %d, %u, %lu, %ld and %X, %lX with an optional zero-padded
// width (%08lX); anything else after a % is written as it stands.
void writeDebugLine(const char* format, ...);

// "<who> <id> ended, status <n> (0x<n>) after <ms> ms", for a process that has ended, its run time
// as the system counted it.
void writeProcessEndLine(const char* who, HANDLE process);

// The ending's line: "end status <n> (0x<n>), cleanup <ms> ms" with the run's status, or, when the
// ending is a failure report's (base/fatal.h), "end after a failure, cleanup <ms> ms": the report's
// line follows, and its status is the process's. cleanupBegan: debugMilliseconds() when the ending
// began.
void writeRunEndLine(DWORD status, DWORD cleanupBegan);
