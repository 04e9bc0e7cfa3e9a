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
  bool hung = false;      // the launcher had not ended a minute after Ctrl-C (it was then terminated)
  std::string out;        // what the scenario and the launcher wrote
};

// STATUS_CONTROL_C_EXIT: how the system's default handler ends a process on Ctrl-C.
constexpr DWORD endedByCtrlC = 0xC000013A;

// Runs launcher (in bin/) with scratch as its TMP and TEMP and probeArguments, in which "READY"
// stands for the event that the probe's --signal sets, and presses Ctrl-C once it is set.
CtrlCOutcome pressCtrlC(const wchar_t* launcher, const ScratchTemp& scratch, std::vector<std::wstring> probeArguments);

// The same, but Ctrl-C is pressed while the launcher unpacks: once file (relative to the target
// directory, which is the first thing to appear in scratch; "" for the directory itself) exists.
// Files are written in the payload's order, so that a file early in a large tree means a tree still
// being written.
CtrlCOutcome pressCtrlCWhileUnpacking(const wchar_t* launcher, const ScratchTemp& scratch, const wchar_t* file,
                                      std::vector<std::wstring> probeArguments);

// The same, but Ctrl-C is pressed delayMs after the launcher's process was created, whatever it is
// doing then.
CtrlCOutcome pressCtrlCAfterStart(const wchar_t* launcher, const ScratchTemp& scratch, DWORD delayMs,
                                  std::vector<std::wstring> probeArguments);

// The same for a scenario of this test program (tests/support/scenario.h) in the launcher's place.
CtrlCOutcome pressCtrlCOnScenario(const char* scenario, const ScratchTemp& scratch, DWORD delayMs);
