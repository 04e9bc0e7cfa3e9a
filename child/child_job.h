// The job that the parent starts its child in, and the start inside it.
//
// The job holds the child and every process that the application starts, with or without handles
// (the system puts a member's new process into the member's job), so that a per-run tree's lifetime
// can follow all of them (tree/tree_job.h), except one started with CREATE_BREAKAWAY_FROM_JOB, which
// the job allows (JOB_OBJECT_LIMIT_BREAKAWAY_OK): such a process is the application's own choice, and
// its own. While the child starts, the job also has JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: the parent
// holds the only handle to it (not inheritable, and the child is given none), so a parent that is
// killed before its child runs takes the child with it. API oddity: CreateProcessW makes the child's
// first thread suspended and resumes it only before it returns (Windows and Wine alike; about 50 ms
// under Wine); a parent killed in between would leave a child that never runs and never ends, holding
// the tree's mark or lock for good. Once the child runs, the limit goes (releaseChildJob), and a parent
// killed later leaves the application running, as it always did.
#pragma once

#include <windows.h>

// Makes the child's job: named after the tree directory at tree (tree/tree_job.h) when tree is not
// null, for a per-run tree, so that a later sweep finds it; unnamed otherwise (a persistent tree, whose
// lock tells its use). A name that another process has taken already (nothing of this run's can be
// named so) gives an unnamed job. Null when no job can be made.
HANDLE makeChildJob(const wchar_t* tree);

// CreateProcessW(application, commandLine, no security attributes, inheritance, flags, this process's
// environment and directory, startup, started) with the child inside job. Where the system takes a
// job list at the start (Windows 10 and later, Wine), the child is made inside the job, before any of
// its threads exists; elsewhere it is made suspended, assigned to the job and resumed, and a parent
// killed during the start call (before the assignment) may still leave it suspended. A job that the
// system refuses (it does not nest jobs, and this process is in one; a job that forbids the nesting)
// gives the child without a job: *inJob says which. With job null, a plain start. Returns the start's
// success, with GetLastError() as the failing call left it.
BOOL startProcessInJob(HANDLE job, const wchar_t* application, wchar_t* commandLine, BOOL inheritHandles, DWORD flags,
                       const STARTUPINFOW& startup, PROCESS_INFORMATION* started, bool* inJob);

// The child runs: the job no longer ends it when the parent's handle closes.
void releaseChildJob(HANDLE job);
