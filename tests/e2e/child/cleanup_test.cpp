// The parent's cleanup through real runs: a file that another process holds open, and Ctrl-C while the
// child runs (delivered through a console, which a headless Wine has only when a program makes one).
#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "launcher_run.h"
#include "scenario.h"

namespace {

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A named event for the probe's --signal and --wait, unique to this process.
struct NamedEvent {
  std::wstring name;
  HANDLE handle;
  explicit NamedEvent(const wchar_t* purpose)
      : name(L"korval-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" + purpose),
        handle(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
  ~NamedEvent() { CloseHandle(handle); }
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
};

// A launcher run on a thread of its own, so that the test can act while the child runs.
struct BackgroundRun {
  ProcessResult result;
  std::thread thread;
  BackgroundRun(const wchar_t* launcher, std::vector<std::wstring> arguments, const ScratchTemp& scratch)
      : thread([this, launcher, arguments, &scratch] { result = runLauncher(launcher, arguments, scratch); }) {}
  ProcessResult& finish() {
    thread.join();
    return result;
  }
};

}  // namespace

// The test program holds a file of the unpacked tree while the child ends: the parent retries its
// 21 delete requests, then exits with the child's status and leaves the directory.
TEST(Cleanup, FileHeldByAnotherProcessMakesTheParentRetryThenGiveUp) {
  ScratchTemp scratch(L"held");
  NamedEvent ready(L"held-ready"), go(L"held-go");
  BackgroundRun run(L"child_probe_tree.exe", {L"--signal", ready.name, L"--wait", go.name, L"--exit", L"7"},
                    scratch);
  ASSERT_EQ(WaitForSingleObject(ready.handle, 60000), WAIT_OBJECT_0);
  ASSERT_EQ(scratch.entries().size(), 1u) << scratch.listing();
  std::wstring target = scratch.path() + L"\\" + scratch.entries()[0];
  HANDLE held = CreateFileW((target + L"\\data\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(held, INVALID_HANDLE_VALUE);
  Clock::time_point released = Clock::now();
  SetEvent(go.handle);
  ProcessResult& r = run.finish();
  long long elapsed = millisecondsSince(released);

  EXPECT_EQ(r.exitCode, 7u) << r.err;
  EXPECT_EQ(r.err, "");
  DWORD attributes = GetFileAttributesW(target.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  EXPECT_NE(GetFileAttributesW((target + L"\\data\\held.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  // Twenty pauses of 100 ms between the requests.
  EXPECT_GE(elapsed, 1900);
  CloseHandle(held);
}

// Runs a launcher on a console of this process's own and presses Ctrl-C once the child is running.
// argument 1: the launcher; 2: the scratch directory; 3: the event that the probe sets once it runs
// (its --signal); 4 and on: the launcher's arguments.
// Prints "status=<exit status> elapsed=<ms from Ctrl-C to the parent's end>".
SCENARIO(pressCtrlC) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  FreeConsole();
  AllocConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, output);
  // Our own handler, not SetConsoleCtrlHandler(NULL, TRUE): that flag would be inherited by the launcher.
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);

  std::wstring launcher = __wargv[1];
  HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, __wargv[3]);
  std::vector<std::wstring> arguments;
  for (int i = 4; i < __argc; ++i) arguments.emplace_back(__wargv[i]);

  ProcessRun run;
  run.commandLine = joinCommandLine([&] {
    std::vector<std::wstring> line{launcher};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
  }());
  run.setVariables = {{L"TMP", __wargv[2]}, {L"TEMP", __wargv[2]}};
  ProcessResult result;
  std::thread thread([&] { result = runProcess(run); });
  if (WaitForSingleObject(ready, 60000) != WAIT_OBJECT_0) {
    thread.join();
    printf("never ready\n");
    return 1;
  }
  Clock::time_point pressed = Clock::now();
  // Group 0: every process on this console, the launcher's parent and child included. The launcher is
  // started without CREATE_NEW_PROCESS_GROUP, as a user's shell would start it.
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    printf("no event: %lu\n", GetLastError());
  }
  thread.join();
  printf("status=%lu elapsed=%lld\n", result.exitCode, millisecondsSince(pressed));
  printf("%s", result.out.c_str());
  return 0;
}

namespace {
struct CtrlCOutcome {
  DWORD status = 0;
  long long elapsed = -1;
  std::string out;
};

// The probe's arguments; "READY" stands for the event's name.
CtrlCOutcome pressCtrlC(const ScratchTemp& scratch, std::vector<std::wstring> probeArguments) {
  NamedEvent ready(L"ctrl-c-ready");
  std::vector<std::wstring> arguments{programBeside(L"probe_launcher.exe"), scratch.path(), ready.name};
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

// STATUS_CONTROL_C_EXIT: how the system's default handler ends a process on Ctrl-C.
constexpr DWORD endedByCtrlC = 0xC000013A;
}  // namespace

// The child ends by the system's default handling, well within the grace period (it would otherwise
// have slept on and returned 9); the parent's handler sees it end and removes the directory. The parent
// ends by its main thread with the child's status or by the default handling of the event itself;
// Wine's default handling exits with 0 where Windows gives STATUS_CONTROL_C_EXIT.
TEST(Cleanup, CtrlCWhileTheChildRunsEndsItAndRemovesTheDirectory) {
  ScratchTemp scratch(L"ctrl-c");
  CtrlCOutcome outcome = pressCtrlC(scratch, {L"--signal", L"READY", L"--sleep", L"60000", L"--exit", L"9"});
  ASSERT_GE(outcome.elapsed, 0) << outcome.out;
  EXPECT_TRUE(outcome.status == 0 || outcome.status == endedByCtrlC) << outcome.status << "\n" << outcome.out;
  EXPECT_LT(outcome.elapsed, 4900) << "the child was not ended by the event but terminated";
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// A child that swallows Ctrl-C gets five seconds, is then terminated (it would otherwise have slept on
// and returned 9), and the directory is removed. The parent ends either by its main thread, with the
// terminated child's 0, or by the system's default handling of the event.
TEST(Cleanup, ChildThatIgnoresCtrlCIsTerminatedAfterFiveSeconds) {
  ScratchTemp scratch(L"ctrl-c-ignored");
  CtrlCOutcome outcome = pressCtrlC(scratch, {L"--ignore-ctrl-c", L"--signal", L"READY", L"--sleep", L"60000", L"--exit", L"9"});
  ASSERT_GE(outcome.elapsed, 0) << outcome.out;
  EXPECT_TRUE(outcome.status == 0 || outcome.status == endedByCtrlC) << outcome.status << "\n" << outcome.out;
  EXPECT_GE(outcome.elapsed, 4900) << "terminated before its grace period\n" << outcome.out;
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}
