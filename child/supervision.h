// Child supervision and cleanup (parent role): launch the same executable as the child, wait, pass its
// exit status on, remove targetDirectory; also on console interruption and at the session's end.
#pragma once

#include <windows.h>

#include "child/command_line.h"

extern wchar_t childCommandLine[commandLineCapacity];  // the child's command line; built once by
                                                        // runChildProcess right before the launch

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

// Sets the child's environment, launches it, starts the session-end window, waits without limit and
// returns the child's exit status (1 when it cannot be read), after removing targetDirectory. A failed
// launch ends the process with status 2. The child is program (an entry program in the tree), or the
// launcher's own executable when program is null; either way its argument 0 is the launcher's path.
DWORD runChildProcess(const wchar_t* program);

// Stops a running child (the grace of limits, then termination) and removes targetDirectory with
// retries, if unpacking has begun. Any thread may call it, also while another runs it.
void stopChildAndRemoveTarget(CleanupLimits limits);

// Makes process the child that stopChildAndRemoveTarget stops (nullptr: none). The caller keeps
// ownership: it closes the handle only after publishing nullptr. runChildProcess publishes the
// launched child; tests publish one of their own.
void publishChildProcess(HANDLE process);

// The console control handler: cleans up for Ctrl-C, Ctrl-Break, close, logoff and shutdown, and
// returns FALSE so the system's default handling ends the process. In a console launcher Ctrl-C and
// Ctrl-Break belong to the application, which shares the console: the handler returns TRUE at once
// and the parent goes on waiting for its child, cleaning up after its end as after any other.
BOOL WINAPI onConsoleControl(DWORD event);

// Fills ownModuleFileName if it is still empty; aborts if the system gives no path.
void fillOwnModuleFileName();

// Builds childCommandLine from the process's own command line (GetCommandLineW), split by the shell's
// rules without the shell library, with argument 0 replaced by ownModuleFileName. An empty or null
// line gives the module path alone. Aborts when the text would not fit.
void buildChildCommandLineFromOwnLine(const wchar_t* line);
