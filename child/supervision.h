// Child supervision and cleanup (parent role): launch the same executable as the child, wait, pass its
// exit status on, remove targetDirectory; also on console interruption.
#pragma once

#include <windows.h>

#include "child/command_line.h"

extern wchar_t childCommandLine[commandLineCapacity];  // the child's command line; built once by
                                                        // runChildProcess right before the launch

// Sets the child's environment, launches it, waits without limit and returns its exit status (1 when
// it cannot be read), after removing targetDirectory. A failed launch ends the process with status 2.
DWORD runChildProcess();

// Stops a running child (5 s grace, then termination) and deletes targetDirectory with retries.
void stopChildAndRemoveTarget();

// The console control handler; cleans up for Ctrl-C, Ctrl-Break, close, logoff and shutdown, and
// always returns FALSE so the system's default handling ends the process.
BOOL WINAPI onConsoleControl(DWORD event);

// Fills ownModuleFileName if it is still empty; aborts if the system gives no path.
void fillOwnModuleFileName();

// Builds childCommandLine from the process's own command line (GetCommandLineW), split by the shell's
// rules without the shell library, with argument 0 replaced by ownModuleFileName. An empty or null
// line gives the module path alone. Aborts when the text would not fit.
void buildChildCommandLineFromOwnLine(const wchar_t* line);
