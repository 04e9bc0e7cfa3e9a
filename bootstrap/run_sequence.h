// The launcher's start: the role decision and the fixed run sequence of each role.
#pragma once

// True when KORVAL_ONEFILE_PARENT names a live process of this same executable file (compared in the
// resolved path form). Every failing test gives false, silently.
bool isStartedByParent();

// Parent role: deletes the inherited run values and announces this process as the parent.
void resetParentEnvironment();

// Expands the target-directory template into targetDirectory and makes it absolute.
void computeTargetDirectory();

// The whole run: returns the parent's exit status; the child ends inside runEntryLibrary().
int runLauncher();
