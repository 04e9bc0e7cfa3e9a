// A per-run tree's job: the job object that the run's child starts in, named after the tree. Every
// process of the application belongs to it, also one that a process of it starts without handing it
// any handle (a shell's start, a process library's, an updater's), which the in-use mark
// (tree/in_use_mark.h) cannot show; so the run's ending and a later start's sweep can ask whether any
// of them still runs. The system removes a job once its last process has ended and no handle to it (or
// to one of its processes) is left: a job never outlives what it counts, and its name is free again.
//
// The name is the tree directory's identity on its volume (the volume's serial number and the
// directory's file index), not its path: two launchers may spell one folder differently (a short form
// of %TEMP%, another case), and the identity names one directory only while it exists. It lives in the
// session's namespace (Local\), where the user's processes are.
#pragma once

#include <stddef.h>
#include <windows.h>

constexpr size_t treeJobNameCapacity = 80;

// Writes the name of the job of the tree directory at tree; false when the directory cannot be opened
// (then no job can be named after it).
bool nameTreeJob(const wchar_t* tree, wchar_t name[treeJobNameCapacity]);

// For the sweep: true when the job named after tree exists and a process of it is alive (jobRunsBesides).
// A process that has broken away from the job (JOB_OBJECT_LIMIT_BREAKAWAY_OK) is no longer of it.
bool treeJobRuns(const wchar_t* tree);

// For the run's ending: true when a process of job is alive besides processId (the child, which has
// just ended and may still be listed for a moment) and Wine's desktop process (see tree_job.cpp). False
// when the job cannot be asked.
bool jobRunsBesides(HANDLE job, DWORD processId);
