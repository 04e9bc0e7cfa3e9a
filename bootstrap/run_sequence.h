// The launcher's start: the role decision and the fixed run sequence of each role.
#pragma once

#include "base/process_state.h"

// True when KORVAL_ONEFILE_PARENT holds a process id as a parent writes it (paths/parent_id.h) and
// names a live process of this same executable file (compared in the resolved path form). Every
// failing test gives false, silently.
bool isStartedByParent();

// Parent role: deletes the inherited run values (each variable that paths/run_variables.h marks
// cleared at a parent's start) and announces this process as the parent.
void resetParentEnvironment();

// Writes this run's directory into directory, absolute: the expansion of the launcher's template;
// for a persistent launcher its tree, one level below the expansion, named by the tree's identity (or
// a per-run directory, when the parent announced one in KORVAL_ONEFILE_PER_RUN). Parent and child
// compute the same text.
void computeTargetDirectory(wchar_t directory[pathCapacity]);

// The whole run: returns the parent's exit status; the child ends inside runEntryLibrary().
int runLauncher();
