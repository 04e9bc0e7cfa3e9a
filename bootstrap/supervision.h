// Child supervision (parent role): launch the same executable as the child, wait, pass its exit status
// on and remove targetDirectory through the cleanup (bootstrap/cleanup.h).
#pragma once

#include <windows.h>

#include "bootstrap/cleanup.h"
#include "child/command_line.h"

extern wchar_t childCommandLine[commandLineCapacity];  // the child's command line; built once by
                                                        // runChildProcess right before the launch

// Sets the child's environment, launches it, starts the session-end window, waits without limit and
// returns the child's exit status (1 when it cannot be read), after removing targetDirectory. A failed
// launch ends the process with status 2. The child is program (an entry program in the tree), or the
// launcher's own executable when program is null; either way its argument 0 is the launcher's path.
DWORD runChildProcess(const wchar_t* program);

// Builds childCommandLine from the process's own command line (GetCommandLineW), split by the shell's
// rules without the shell library, with argument 0 replaced by ownModulePath(). An empty or null
// line gives the module path alone. Aborts when the text would not fit.
void buildChildCommandLineFromOwnLine(const wchar_t* line);
