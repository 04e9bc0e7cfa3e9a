// The run's ending on its own: which control events and session-end messages run it, the grace period
// for a running child and the status it leaves, how the tree is removed, when the retries end, and
// that a tree another process still runs from stays. The whole parent and
// child run is in tests/e2e/child/, the session's end of a real run in tests/e2e/session/.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/background_thread.h"
#include "base/process_state.h"
#include "base/system_library.h"
#include "base/wide_text.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/session_window.h"
#include "bootstrap/supervision.h"
#include "tree/in_use_mark.h"
#include "tree/tree_walk.h"
#include "ctrl_c.h"
#include "scenario.h"
#include "scratch_temp.h"

namespace {

std::wstring scratchPath(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + L"korval-supervision-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

bool isDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void writeFile(const std::wstring& path, const char* text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
  CloseHandle(file);
}

// A small tree to delete, in the place of an unpacked one.
std::wstring makeTree(const wchar_t* name) {
  std::wstring root = scratchPath(name);
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW((root + L"\\sub").c_str(), nullptr);
  writeFile(root + L"\\a.txt", "a");
  writeFile(root + L"\\sub\\b.txt", "b");
  return root;
}

// A run whose ending removes tree (none when empty) and stops child (none when null), as the run
// sequence leaves it once the tree is made and the child started. Each ending ends one run only, so
// every case gets a run of its own; the runs are never freed, as a process's run is not.
RunContext& runEnding(const std::wstring& tree, HANDLE child = nullptr) {
  RunContext& run = *new RunContext{};
  prepareEnding(run);
  if (!tree.empty()) {
    copyWideText(run.removal, pathCapacity, tree.c_str());
    run.removeOnEnd = true;
  }
  run.child = child;
  return run;
}

// Held open without FILE_SHARE_DELETE: the system refuses to delete it while the handle lives.
HANDLE holdWithoutShareDelete(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void removeTree(const std::wstring& root) {
  DeleteFileW((root + L"\\sub\\b.txt").c_str());
  DeleteFileW((root + L"\\a.txt").c_str());
  RemoveDirectoryW((root + L"\\sub").c_str());
  RemoveDirectoryW(root.c_str());
}

template <typename Action>
long long millisecondsOf(Action action) {
  auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

SCENARIO(sleepThenExit) {
  Sleep(static_cast<DWORD>(_wtoi(__wargv[1])));
  return 42;
}

namespace {
// Starts a scenario that sleeps for ms and then exits with 42, as the cleanup's child.
HANDLE startSleeper(const wchar_t* ms) {
  ProcessRun run;
  run.application = ownProgramPath();
  run.commandLine = L"\"" + ownProgramPath() + L"\" " + ms;
  run.setVariables = {{L"KORVAL_TEST_SCENARIO", L"sleepThenExit"}};
  return startProcess(run).process;
}
}  // namespace

// Runs the console control handler for the event (argument 1, decimal) in a run that removes the tree
// at argument 2 (none when "-") and whose child is a sleeper of argument 3 ms (none when "-"); the
// handler, or the thread it hands the ending to, ends the process, with the run's status.
SCENARIO(consoleEvent) {
  std::wstring tree = __wargv[2];
  HANDLE child = nullptr;
  if (std::wstring(__wargv[3]) != L"-") child = startSleeper(__wargv[3]);
  RunContext& run = runEnding(tree == L"-" ? L"" : tree, child);
  (void)run;
  if (onConsoleControl(static_cast<DWORD>(_wtoi(__wargv[1])))) Sleep(INFINITE);
  return 99;  // the event was not handled
}

namespace {
struct EventOutcome {
  DWORD status = 0;
  long long elapsed = 0;
};
EventOutcome sendEvent(DWORD event, const std::wstring& tree, const wchar_t* childMs = L"-") {
  EventOutcome outcome;
  ProcessResult r;
  outcome.elapsed = millisecondsOf([&] {
    r = runScenario("consoleEvent", {std::to_wstring(event), tree.empty() ? L"-" : tree, childMs});
  });
  outcome.status = r.exitCode;
  return outcome;
}
}  // namespace

TEST(ConsoleControl, OnlyInterruptionCloseLogoffAndShutdownRunTheEnding) {
  std::wstring root = makeTree(L"events");
  RunContext& run = runEnding(root);
  (void)run;
  // 3 and 4 are unassigned; 7 and above are not console control events of this kind.
  for (DWORD event : {3u, 4u, 7u, 8u, 100u, 0xFFFFFFFFu}) {
    EXPECT_EQ(onConsoleControl(event), FALSE) << event;
    EXPECT_TRUE(isDirectory(root)) << "event " << event << " deleted the target";
  }
  removeTree(root);
  // Ctrl-Break, close, logoff and shutdown cannot all be delivered for real; called directly they end
  // the run like Ctrl-C, and the process with the status of a program that a console event ended.
  for (DWORD event : {0u, 1u, 2u, 5u, 6u}) {
    root = makeTree(L"events");
    EventOutcome outcome = sendEvent(event, root);
    EXPECT_EQ(outcome.status, endedRunStatus) << "event " << event;
    EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES) << "event " << event;
  }
}

// A run whose main thread loads and lets go of a system library, over and over (ADVAPI32, whose
// start under Wine brings the C runtime's, which registers a console handler of its own): Ctrl-C is
// pressed while a load is under way more often than not.
SCENARIO(loadingWhenCtrlCComes) {
  RunContext& run = runEnding(L"");
  (void)run;
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  for (ULONGLONG until = GetTickCount64() + 5000; GetTickCount64() < until;) {
    HMODULE library = loadSystemLibrary(L"advapi32.dll");
    if (library == nullptr) Sleep(INFINITE);  // loading has stopped: the ending is under way
    FreeLibrary(library);
  }
  return 99;  // Ctrl-C never ended the run
}

// The system runs the handler under a lock of its own, which such a load takes too: the handler hands
// the ending to a thread of its own, which waits for the load, and the run ends as after any Ctrl-C.
TEST(ConsoleControl, CtrlCDuringALibraryLoadEndsTheRun) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ScratchTemp scratch(L"ctrl-c-loading");
    CtrlCOutcome outcome = pressCtrlCOnScenario("loadingWhenCtrlCComes", scratch, 500);
    ASSERT_FALSE(outcome.hung) << outcome.out;
    EXPECT_EQ(outcome.status, endedRunStatus) << outcome.out;
  }
}

TEST(ConsoleControl, NothingIsDeletedBeforeTheTreeIsMade) {
  std::wstring root = makeTree(L"before");
  EventOutcome outcome = sendEvent(CTRL_C_EVENT, L"");
  EXPECT_EQ(outcome.status, endedRunStatus);
  EXPECT_TRUE(isDirectory(root));
  removeTree(root);
}

// A child that does not end is terminated after its grace: five seconds for an interruption, one for
// the events after which the system ends the process about five seconds on, so that the deletion still
// has time. The tree is removed after either, and the launcher ends with the terminated child's status,
// never with a success.
TEST(ConsoleControl, GraceForARunningChildDependsOnTheEvent) {
  struct Case {
    DWORD event;
    long long graceMs;
  } cases[] = {{CTRL_C_EVENT, 5000}, {CTRL_BREAK_EVENT, 5000}, {CTRL_CLOSE_EVENT, 1000}, {CTRL_LOGOFF_EVENT, 1000},
               {CTRL_SHUTDOWN_EVENT, 1000}};
  for (const Case& c : cases) {
    std::wstring root = makeTree(L"grace");
    EventOutcome outcome = sendEvent(c.event, root, L"120000");
    EXPECT_GE(outcome.elapsed, c.graceMs - 100) << "event " << c.event << ": terminated before its grace";
    // Well short of the other grace: the two are told apart, with room for a slow machine.
    EXPECT_LT(outcome.elapsed, c.graceMs + 3000) << "event " << c.event;
    EXPECT_EQ(outcome.status, endedRunStatus) << "event " << c.event;
    EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES) << "event " << c.event;
  }
}

// A held file keeps the directory through every retry: twenty pauses of 100 ms between 21 attempts.
// In a hurry (the system is about to end the process) no retry starts that would end past the
// ending's deadline.
TEST(RemoveTarget, HeldFileKeepsTheDirectoryThroughTheRetries) {
  struct Case {
    const char* what;
    CleanupLimits limits;
    long long atLeastMs, lessThanMs;
  } cases[] = {{"patient", patientCleanup, 1900, 60000}, {"hurried, 500 ms in all", {500, 0, 0}, 300, 1500}};
  for (const Case& c : cases) {
    std::wstring root = makeTree(L"held");
    HANDLE held = holdWithoutShareDelete(root + L"\\sub\\b.txt");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    long long elapsed = millisecondsOf([&] { endRun(runEnding(root), c.limits); });
    EXPECT_TRUE(isDirectory(root)) << c.what;
    EXPECT_GE(elapsed, c.atLeastMs) << c.what;
    EXPECT_LT(elapsed, c.lessThanMs) << c.what;
    CloseHandle(held);
    endRun(runEnding(root), patientCleanup);
    EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES) << c.what;
  }
}

TEST(RemoveTarget, FileStandingAtTheTargetPathEndsTheRetriesAtOnce) {
  // The same hold inside a directory costs every retry; at the path itself the first existence test
  // sees a file, not a directory, and gives up.
  std::wstring root = makeTree(L"compare");
  HANDLE held = holdWithoutShareDelete(root + L"\\a.txt");
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  long long withRetries = millisecondsOf([&] { endRun(runEnding(root), patientCleanup); });
  CloseHandle(held);
  removeTree(root);

  std::wstring file = scratchPath(L"file-at-target");
  writeFile(file, "not a directory");
  held = holdWithoutShareDelete(file);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  long long atOnce = millisecondsOf([&] { endRun(runEnding(file), patientCleanup); });
  EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u) << "the file is still there";
  EXPECT_LT(atOnce * 2, withRetries) << atOnce << " ms against " << withRetries << " ms with retries";
  CloseHandle(held);
  DeleteFileW(file.c_str());
}

// A target that is already gone (another thread removed it, or a start failed before making it) ends
// the run without a fault: the call returns, nothing is made at the target's path, and nothing beside
// it is touched, neither a tree whose name starts with the target's nor a file of that name with an
// extension.
TEST(RemoveTarget, TargetAlreadyGoneIsNoFault) {
  std::wstring missing = scratchPath(L"never-made");
  std::wstring neighbour = makeTree(L"never-made-neighbour");
  std::wstring sameStem = missing + L".txt";
  writeFile(sameStem, "kept");
  ASSERT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
  endRun(runEnding(missing), patientCleanup);
  EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES) << "something was made at the target";
  EXPECT_TRUE(isDirectory(neighbour + L"\\sub")) << "the neighbouring tree was touched";
  EXPECT_NE(GetFileAttributesW((neighbour + L"\\a.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW((neighbour + L"\\sub\\b.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(sameStem.c_str()), INVALID_FILE_ATTRIBUTES) << "the file beside it was removed";
  removeTree(neighbour);
  DeleteFileW(sameStem.c_str());
}

// The tree's in-use mark: while another process holds it (a later instance of the application), the
// ending leaves the whole tree, the mark included; once no one else does, the tree goes, the mark too.
TEST(RemoveTarget, TreeInUseByAnotherProcessStaysWhole) {
  std::wstring root = makeTree(L"in-use");
  RunContext& run = runEnding(root);
  run.inUseMark = makeInUseMark(root.c_str());
  ASSERT_NE(run.inUseMark, INVALID_HANDLE_VALUE);
  // How a later instance holds it (tree/in_use_mark.h): read, sharing read and write.
  std::wstring mark = root + L"\\.korval-onefile-in-use";
  HANDLE instance = CreateFileW(mark.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(instance, INVALID_HANDLE_VALUE);
  endRun(run, patientCleanup);
  EXPECT_TRUE(isDirectory(root));
  EXPECT_NE(GetFileAttributesW((root + L"\\sub\\b.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(mark.c_str()), INVALID_FILE_ATTRIBUTES);

  CloseHandle(instance);
  endRun(runEnding(root), patientCleanup);
  EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(StopChild, ChildThatEndsWithinTheGracePeriodIsNotTerminated) {
  HANDLE child = startSleeper(L"300");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(endRun(runEnding(L"", child), patientCleanup), 42u);
  // The ending never closes the child's handle: it is still open and usable here.
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(child, &exitCode));
  EXPECT_EQ(exitCode, 42u);
  EXPECT_TRUE(CloseHandle(child));
}

// Every later ending of the same run, on any thread, returns the first one's status and does nothing.
TEST(StopChild, OnlyTheFirstEndingEnds) {
  HANDLE child = startSleeper(L"120000");
  ASSERT_NE(child, nullptr);
  RunContext& run = runEnding(L"", child);
  DWORD first = endRun(run, {5000, 0, 0});
  EXPECT_EQ(first, endedRunStatus);
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(child, &exitCode));
  EXPECT_EQ(exitCode, endedRunStatus) << "a terminated child must not read as a success";
  EXPECT_EQ(endRun(run, patientCleanup), first);
  CloseHandle(child);
}

// The ending has one deadline, and a later ending in more of a hurry moves it (and the child's grace)
// earlier: a Ctrl-C's ending that gives its child five seconds is overtaken by a logoff, and both end
// after the logoff's grace of one second, the child terminated and the tree removed.
TEST(EndingDeadline, ALaterEndingInMoreOfAHurryShortensTheOneUnderWay) {
  std::wstring root = makeTree(L"overtaken");
  HANDLE child = startSleeper(L"120000");
  ASSERT_NE(child, nullptr);
  RunContext& run = runEnding(root, child);
  DWORD first = 0;
  long long elapsed = millisecondsOf([&] {
    std::thread patient([&] { first = endRun(run, patientCleanup); });
    Sleep(200);
    EXPECT_EQ(endRun(run, hurriedCleanup), endedRunStatus);
    patient.join();
  });
  EXPECT_EQ(first, endedRunStatus);
  EXPECT_GE(elapsed, 1100) << "the child had less than the hurried grace";
  EXPECT_LT(elapsed, 4000) << "the patient grace was kept";
  EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES);
  CloseHandle(child);
}

namespace {
DWORD WINAPI neverStops(void*) {
  Sleep(INFINITE);
  return 0;
}
}  // namespace

// A background thread that does not stop (a step held up in the system) holds the ending up for a
// second, and the ending then removes the tree all the same.
TEST(EndingDeadline, ABackgroundThreadThatDoesNotStopHoldsTheEndingUpForASecond) {
  std::wstring root = makeTree(L"stuck-thread");
  RunContext& run = runEnding(root);
  ASSERT_TRUE(startBackgroundThread(run.sweep.background, neverStops, nullptr));
  long long elapsed = millisecondsOf([&] { endRun(run, patientCleanup); });
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 3000);
  EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The hidden window's procedure, called as the system calls it at the end of a session.
TEST(SessionEnd, TheQueryIsAlwaysAllowedAndOnlyAnEndingSessionCleansUp) {
  std::wstring root = makeTree(L"session");
  HANDLE child = startSleeper(L"120000");
  ASSERT_NE(child, nullptr);
  RunContext& run = runEnding(root, child);
  EXPECT_EQ(onSessionEndMessage(nullptr, WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_EQ(onSessionEndMessage(nullptr, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(onSessionEndMessage(nullptr, WM_QUERYENDSESSION, 0, ENDSESSION_CRITICAL), TRUE);
  EXPECT_TRUE(isDirectory(root)) << "the query cleaned up";
  // wParam FALSE: another program refused, and the session goes on.
  EXPECT_EQ(onSessionEndMessage(nullptr, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF), 0);
  EXPECT_TRUE(isDirectory(root)) << "a session that goes on was cleaned up";

  long long elapsed = millisecondsOf([] { EXPECT_EQ(onSessionEndMessage(nullptr, WM_ENDSESSION, TRUE, 0), 0); });
  EXPECT_GE(elapsed, 900) << "terminated before its grace";
  EXPECT_LT(elapsed, 4000) << "the short grace was not used";
  EXPECT_EQ(endRun(run, patientCleanup), endedRunStatus);
  EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES);
  CloseHandle(child);
}

namespace {
std::wstring extendedForm(const std::wstring& path) {
  return L"\\\\?\\" + path;
}

// A chain of directories below root whose innermost file's full path has exactly length units, made
// through the extended-length form; returns that file's path.
std::wstring makeDeepFile(const std::wstring& root, size_t length) {
  std::wstring path = root;
  CreateDirectoryW(extendedForm(path).c_str(), nullptr);
  while (length - path.size() > 60) {
    path += L"\\" + std::wstring(50, L'd');
    CreateDirectoryW(extendedForm(path).c_str(), nullptr);
  }
  path += L"\\" + std::wstring(length - path.size() - 1, L'f');
  writeFile(extendedForm(path), "deep");
  return path;
}
}  // namespace

// One walk removes what the shell's delete cannot: paths of MAX_PATH units and more, at any depth.
// (Wine cannot make a file much deeper than 3,000 units: its Unix path would pass Linux's 4,096 bytes.)
TEST(RemoveTarget, OneWalkRemovesTreesOfAnyDepth) {
  for (size_t length : {259u, 260u, 300u, 600u, 3000u}) {
    std::wstring root = scratchPath(L"deep");
    std::wstring deepest = makeDeepFile(root, length);
    ASSERT_EQ(deepest.size(), length);
    ASSERT_NE(GetFileAttributesW(extendedForm(deepest).c_str()), INVALID_FILE_ATTRIBUTES) << length;
    EXPECT_TRUE(removeTreeByWalk(root.c_str()));
    EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES) << length << " units deep";
  }
}

// DeleteFileW and RemoveDirectoryW refuse read-only entries; the walk clears the attribute.
TEST(RemoveTarget, ReadOnlyFilesAndDirectoriesAreRemoved) {
  std::wstring root = makeTree(L"read-only");
  ASSERT_TRUE(SetFileAttributesW((root + L"\\a.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW((root + L"\\sub\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW((root + L"\\sub").c_str(), FILE_ATTRIBUTE_READONLY));
  endRun(runEnding(root), patientCleanup);
  EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES);
}
