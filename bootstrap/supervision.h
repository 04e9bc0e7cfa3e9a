// Child supervision (parent role): launch the same executable (or the entry program) as the child,
// wait, and end the run through its one ending (bootstrap/cleanup.h), which passes the child's status on.
#pragma once

#include <windows.h>

#include "bootstrap/cleanup.h"
#include "bootstrap/run_context.h"
#include "child/command_line.h"

extern wchar_t childCommandLine[commandLineCapacity];  // the child's command line; built once by
                                                        // runChildProcess right before the launch

// Sets what the application finds in its environment besides the run's values:
// KORVAL_ONEFILE_DIRECTORY (the launcher's folder) and KORVAL_ORIGINAL_ARGV0 (argument 0 as given).
void setChildEnvironment();

// Closes the progress window (the tree is complete), sets the child's environment and launches it
// into run.child. False, with nothing started, when the run's ending has begun. A failed launch, or a
// command line too long for the system, ends the process with status 2 through the failure's ending.
// The child is program (an entry program in the tree), or the launcher's own executable when program
// is null; either way its argument 0 is the launcher's path.
bool startChildProcess(RunContext& run, const wchar_t* program);

// Starts the session-end window, waits for the started child without limit and returns endRun's
// status: the child's exit status (1 when it cannot be read).
DWORD superviseChildProcess(RunContext& run);

// Builds childCommandLine from the process's own command line (GetCommandLineW), split by the shell's
// rules without the shell library, with argument 0 replaced by ownModulePath(). An empty or null
// line gives the module path alone. False when the text would not fit.
bool buildChildCommandLineFromOwnLine(const wchar_t* line);
