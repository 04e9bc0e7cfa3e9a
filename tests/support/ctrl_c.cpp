#include "ctrl_c.h"

#include <stdio.h>

#include <chrono>
#include <thread>

#include "named_event.h"
#include "process_runner.h"
#include "scenario.h"

// argument 1: the launcher; 2: the scratch directory; 3: the event that the probe sets once it runs;
// 4 and on: the launcher's arguments. Prints "status=<exit status> elapsed=<ms from Ctrl-C to the end>".
SCENARIO(pressCtrlC) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  FreeConsole();
  AllocConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, output);
  // Our own handler, not SetConsoleCtrlHandler(NULL, TRUE): that flag would be inherited by the launcher.
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);

  HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, __wargv[3]);
  std::vector<std::wstring> line{__wargv[1]};
  for (int i = 4; i < __argc; ++i) line.emplace_back(__wargv[i]);
  ProcessRun run;
  run.commandLine = joinCommandLine(line);
  run.setVariables = {{L"TMP", __wargv[2]}, {L"TEMP", __wargv[2]}};
  ProcessResult result;
  std::thread thread([&] { result = runProcess(run); });
  if (WaitForSingleObject(ready, 60000) != WAIT_OBJECT_0) {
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
  printf("%s", result.out.c_str());
  return 0;
}

CtrlCOutcome pressCtrlC(const wchar_t* launcher, const ScratchTemp& scratch, std::vector<std::wstring> probeArguments) {
  NamedEvent ready(L"ctrl-c-ready");
  std::vector<std::wstring> arguments{programBeside(launcher), scratch.path(), ready.name};
  for (auto& argument : probeArguments) arguments.push_back(argument == L"READY" ? ready.name : argument);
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
