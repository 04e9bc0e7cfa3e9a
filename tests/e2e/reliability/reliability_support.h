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

// Splits a target directory's last component "onefile_{PID}_{TIME_US}_{RANDOM}"; false when the name
// does not have that form (the random name may itself hold '_').
struct TargetName {
  std::wstring pid, timeUs, random;
};
bool parseTargetName(const std::wstring& name, TargetName* parts);
