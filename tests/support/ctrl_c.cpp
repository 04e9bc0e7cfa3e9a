#include "ctrl_c.h"

#include <stdio.h>

#include <chrono>
#include <thread>

#include "named_event.h"
#include "process_runner.h"
#include "scenario.h"

// argument 1: the launcher, or "scenario:<name>" for that scenario of this program; 2: the scratch
// directory; 3: the event that the probe sets once it runs, "unpacking:<file>" for the moment <file>
// appears below the first entry of the scratch directory (the target directory; an empty <file>: the
// moment it appears), or "after:<ms>" for <ms> after the launcher's start; 4 and on: the launcher's
// arguments. Prints "status=<exit
// status> elapsed=<ms from Ctrl-C to the end> hung=<0|1>", then what the launcher wrote.
SCENARIO(pressCtrlC) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  FreeConsole();
  AllocConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, output);
  // Our own handler, not SetConsoleCtrlHandler(NULL, TRUE): that flag would be inherited by the launcher.
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);

  const wchar_t unpacking[] = L"unpacking:";
  const wchar_t afterStart[] = L"after:";
  bool whileUnpacking = wcsncmp(__wargv[3], unpacking, wcslen(unpacking)) == 0;
  bool sinceStart = wcsncmp(__wargv[3], afterStart, wcslen(afterStart)) == 0;
  HANDLE ready = whileUnpacking || sinceStart ? nullptr : OpenEventW(SYNCHRONIZE, FALSE, __wargv[3]);
  const wchar_t scenarioPrefix[] = L"scenario:";
  bool ofThisProgram = wcsncmp(__wargv[1], scenarioPrefix, wcslen(scenarioPrefix)) == 0;
  std::vector<std::wstring> line{ofThisProgram ? ownProgramPath() : std::wstring(__wargv[1])};
  for (int i = 4; i < __argc; ++i) line.emplace_back(__wargv[i]);
  ProcessRun run;
  run.commandLine = joinCommandLine(line);
  run.setVariables = {{L"TMP", __wargv[2]}, {L"TEMP", __wargv[2]}};
  if (ofThisProgram) {
    run.application = ownProgramPath();
    run.setVariables.emplace_back(L"KORVAL_TEST_SCENARIO", __wargv[1] + wcslen(scenarioPrefix));
  }
  run.timeoutMs = 60000;  // counted from the start, which comes at most a minute before Ctrl-C here
  ProcessResult result;
  std::thread thread([&] { result = runProcess(run); });
  if (sinceStart) {
    Sleep(static_cast<DWORD>(_wtoi(__wargv[3] + wcslen(afterStart))));
  } else if (whileUnpacking) {
    // The first entry in the scratch directory is the target directory; then the file named, below it.
    std::wstring scratch = __wargv[2];
    std::wstring file = __wargv[3] + wcslen(unpacking);
    std::wstring target;
    for (int i = 0; i < 6000; ++i) {
      WIN32_FIND_DATAW found;
      HANDLE search = FindFirstFileW((scratch + L"\\*").c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        do {
          if (target.empty() && wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) {
            target = scratch + L"\\" + found.cFileName;
          }
        } while (target.empty() && FindNextFileW(search, &found));
        FindClose(search);
      }
      if (!target.empty() && (file.empty() || GetFileAttributesW((target + L"\\" + file).c_str()) != INVALID_FILE_ATTRIBUTES)) {
        break;
      }
      Sleep(1);
    }
  } else if (WaitForSingleObject(ready, 60000) != WAIT_OBJECT_0) {
    thread.join();
    printf("never ready\n");
    return 1;
  }
  auto pressed = std::chrono::steady_clock::now();
  // Group 0: every process on this console, the launcher's parent and child included. The launcher is
  // started without CREATE_NEW_PROCESS_GROUP, as a user's shell would start it.
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) printf("no event: %lu\n", GetLastError());
  thread.join();
  long long elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count();
  printf("status=%lu elapsed=%lld hung=%d\n", result.exitCode, elapsed, result.timedOut ? 1 : 0);
  printf("%s%s", result.out.c_str(), result.err.c_str());
  return 0;
}

namespace {

CtrlCOutcome runCtrlCScenario(const std::vector<std::wstring>& arguments) {
  ProcessResult r = runScenario("pressCtrlC", arguments);
  CtrlCOutcome outcome;
  outcome.out = r.out + r.err;
  unsigned long status = 0;
  long long elapsed = 0;
  int hung = 0;
  if (sscanf(r.out.c_str(), "status=%lu elapsed=%lld hung=%d", &status, &elapsed, &hung) == 3) {
    outcome.status = status;
    outcome.elapsed = elapsed;
    outcome.hung = hung != 0;
  }
  return outcome;
}

}  // namespace

CtrlCOutcome pressCtrlC(const wchar_t* launcher, const ScratchTemp& scratch, std::vector<std::wstring> probeArguments) {
  NamedEvent ready(L"ctrl-c-ready");
  std::vector<std::wstring> arguments{programBeside(launcher), scratch.path(), ready.name};
  for (auto& argument : probeArguments) arguments.push_back(argument == L"READY" ? ready.name : argument);
  return runCtrlCScenario(arguments);
}

CtrlCOutcome pressCtrlCWhileUnpacking(const wchar_t* launcher, const ScratchTemp& scratch, const wchar_t* file,
                                      std::vector<std::wstring> probeArguments) {
  std::vector<std::wstring> arguments{programBeside(launcher), scratch.path(), L"unpacking:" + std::wstring(file)};
  for (auto& argument : probeArguments) arguments.push_back(argument);
  return runCtrlCScenario(arguments);
}

CtrlCOutcome pressCtrlCAfterStart(const wchar_t* launcher, const ScratchTemp& scratch, DWORD delayMs,
                                  std::vector<std::wstring> probeArguments) {
  std::vector<std::wstring> arguments{programBeside(launcher), scratch.path(), L"after:" + std::to_wstring(delayMs)};
  for (auto& argument : probeArguments) arguments.push_back(argument);
  return runCtrlCScenario(arguments);
}

CtrlCOutcome pressCtrlCOnScenario(const char* scenario, const ScratchTemp& scratch, DWORD delayMs) {
  return runCtrlCScenario({L"scenario:" + widen(scenario), scratch.path(), L"after:" + std::to_wstring(delayMs)});
}
