// Ctrl-C pressed at a console on a running launcher, as a user would: the launcher runs on a console
// of a scenario process's own (Wine delivers Ctrl-C only to a console's process group), the probe
// signals once it runs, and the scenario presses Ctrl-C for the whole group.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "scratch_temp.h"

struct CtrlCOutcome {
  DWORD status = 0;       // the launcher's exit status
  long long elapsed = -1; // ms from Ctrl-C to the launcher's end; -1: the run never got that far
  std::string out;        // what the scenario and the launcher wrote
};

// STATUS_CONTROL_C_EXIT: how the system's default handler ends a process on Ctrl-C.
constexpr DWORD endedByCtrlC = 0xC000013A;

// Runs launcher (in bin/) with scratch as its TMP and TEMP and probeArguments, in which "READY"
// stands for the event that the probe's --signal sets, and presses Ctrl-C once it is set.
CtrlCOutcome pressCtrlC(const wchar_t* launcher, const ScratchTemp& scratch, std::vector<std::wstring> probeArguments);

// The same, but Ctrl-C is pressed while the launcher unpacks: delayMs after its target directory has
// appeared in scratch, before any application runs.
CtrlCOutcome pressCtrlCWhileUnpacking(const wchar_t* launcher, const ScratchTemp& scratch, DWORD delayMs,
                                      std::vector<std::wstring> probeArguments);
