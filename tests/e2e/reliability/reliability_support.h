// What the reliability tests share besides the scratch directory (tests/support/scratch_temp.h):
// runs that may not end, and the target directory's name.
#pragma once

#include <windows.h>

#include <string>

#include "process_runner.h"
#include "scratch_temp.h"
#include "test_files.h"

// Runs like runProcess, but inside a job object, with the output going to files in exe\, so that a
// run that does not end can be stopped with every process it started (a launcher's child holds the
// output pipes of runProcess and would keep it waiting). processesAtTimeout tells how many processes
// of the job were still alive when the time was up: a parent that waits for its child makes two.
ProcessResult runInJob(const ScratchTemp& scratch, const ProcessRun& run, int* processesAtTimeout);

// A run started inside a job of the test's own, as runInJob starts it but without waiting and with its
// standard handles on NUL: for a test that acts on the run while it starts. Every process that the run
// starts belongs to the job too (unless it leaves on purpose). process.process is null when the start
// failed; the caller closes it and the job, and closing the job ends whatever of it still runs.
// (A test that kills such a run as it starts its child runs through killed_start.sh: see there for
// what Wine may leave behind on the Linux side.)
struct JobStart {
  HANDLE job = nullptr;
  StartedProcess process;
};
JobStart startInJob(const ProcessRun& run);

// How many processes of job are alive.
int activeProcessesOf(HANDLE job);

// Waits until no process of job is alive, at most timeoutMs; false when some still are.
bool waitUntilJobIsEmpty(HANDLE job, DWORD timeoutMs);

// Splits a target directory's last component "onefile_{PID}_{TIME_US}_{RANDOM}"; false when the name
// does not have that form (the random name may itself hold '_').
struct TargetName {
  std::wstring pid, timeUs, random;
};
bool parseTargetName(const std::wstring& name, TargetName* parts);
