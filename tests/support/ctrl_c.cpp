#include "ctrl_c.h"

#include <stdio.h>

#include <chrono>
#include <thread>

#include "named_event.h"
#include "process_runner.h"
#include "scenario.h"

// argument 1: the launcher; 2: the scratch directory; 3: the event that the probe sets once it runs,
// or "unpacking:<ms>" for <ms> after the first entry appears in the scratch directory; 4 and on: the
// launcher's arguments. Prints "status=<exit status> elapsed=<ms from Ctrl-C to the end>", then what the launcher wrote.
SCENARIO(pressCtrlC) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  FreeConsole();
  AllocConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, output);
  // Our own handler, not SetConsoleCtrlHandler(NULL, TRUE): that flag would be inherited by the launcher.
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);

  const wchar_t unpacking[] = L"unpacking:";
  bool whileUnpacking = wcsncmp(__wargv[3], unpacking, wcslen(unpacking)) == 0;
  HANDLE ready = whileUnpacking ? nullptr : OpenEventW(SYNCHRONIZE, FALSE, __wargv[3]);
  std::vector<std::wstring> line{__wargv[1]};
  for (int i = 4; i < __argc; ++i) line.emplace_back(__wargv[i]);
  ProcessRun run;
  run.commandLine = joinCommandLine(line);
  run.setVariables = {{L"TMP", __wargv[2]}, {L"TEMP", __wargv[2]}};
  ProcessResult result;
  std::thread thread([&] { result = runProcess(run); });
  if (whileUnpacking) {
    std::wstring pattern = std::wstring(__wargv[2]) + L"\\*";
    for (int i = 0; i < 6000; ++i) {
      WIN32_FIND_DATAW found;
      HANDLE search = FindFirstFileW(pattern.c_str(), &found);
      bool any = false;
      if (search != INVALID_HANDLE_VALUE) {
        do {
          any = any || (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0);
        } while (!any && FindNextFileW(search, &found));
        FindClose(search);
      }
      if (any) break;
      Sleep(10);
    }
    Sleep(static_cast<DWORD>(_wtoi(__wargv[3] + wcslen(unpacking))));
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
  printf("status=%lu elapsed=%lld\n", result.exitCode, elapsed);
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
  if (sscanf(r.out.c_str(), "status=%lu elapsed=%lld", &status, &elapsed) == 2) {
    outcome.status = status;
    outcome.elapsed = elapsed;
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

CtrlCOutcome pressCtrlCWhileUnpacking(const wchar_t* launcher, const ScratchTemp& scratch, DWORD delayMs,
                                      std::vector<std::wstring> probeArguments) {
  std::vector<std::wstring> arguments{programBeside(launcher), scratch.path(), L"unpacking:" + std::to_wstring(delayMs)};
  for (auto& argument : probeArguments) arguments.push_back(argument);
  return runCtrlCScenario(arguments);
}
