// The parent's cleanup on its own: which control events and session-end messages run it, the grace
// period for a running child, how the tree is removed and when the retries end. The whole parent and
// child run is in tests/e2e/child/, the session's end of a real run in tests/e2e/session/.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "base/process_state.h"
#include "base/wide_text.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/session_window.h"
#include "bootstrap/supervision.h"
#include "tree/tree_walk.h"
#include "scenario.h"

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

void useAsTarget(const std::wstring& path) {
  copyWideText(targetDirectory, pathCapacity, path.c_str());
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

TEST(ConsoleControl, OnlyInterruptionCloseLogoffAndShutdownRunTheCleanup) {
  publishChildProcess(nullptr);
  removeTargetOnExit = 1;
  std::wstring root = makeTree(L"events");
  useAsTarget(root);
  // 3 and 4 are unassigned; 7 and above are not console control events of this kind.
  for (DWORD event : {3u, 4u, 7u, 8u, 100u, 0xFFFFFFFFu}) {
    EXPECT_EQ(onConsoleControl(event), FALSE) << event;
    EXPECT_TRUE(isDirectory(root)) << "event " << event << " deleted the target";
  }
  // Ctrl-Break, close, logoff and shutdown cannot all be delivered for real; called directly they clean
  // up like Ctrl-C, and every one declines the event so that the process still ends.
  for (DWORD event : {0u, 1u, 2u, 5u, 6u}) {
    root = makeTree(L"events");
    useAsTarget(root);
    EXPECT_EQ(onConsoleControl(event), FALSE) << event;
    EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES) << "event " << event;
  }
}

TEST(ConsoleControl, NothingIsDeletedBeforeUnpackingBegins) {
  publishChildProcess(nullptr);
  removeTargetOnExit = 0;
  std::wstring root = makeTree(L"before");
  useAsTarget(root);
  EXPECT_EQ(onConsoleControl(CTRL_C_EVENT), FALSE);
  EXPECT_TRUE(isDirectory(root));
  removeTree(root);
}

// A held file keeps the directory through every retry: twenty pauses of 100 ms between 21 attempts.
// In a hurry (the system is about to end the process) no retry starts once the time given is spent.
TEST(RemoveTarget, HeldFileKeepsTheDirectoryThroughTheRetries) {
  struct Case {
    const char* what;
    CleanupLimits limits;
    long long atLeastMs, lessThanMs;
  } cases[] = {{"patient", patientCleanup, 1900, 60000}, {"hurried, 500 ms", {0, 500}, 400, 1500}};
  for (const Case& c : cases) {
    publishChildProcess(nullptr);
    removeTargetOnExit = 1;
    std::wstring root = makeTree(L"held");
    useAsTarget(root);
    HANDLE held = holdWithoutShareDelete(root + L"\\sub\\b.txt");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    long long elapsed = millisecondsOf([&] { stopChildAndRemoveTarget(c.limits); });
    EXPECT_TRUE(isDirectory(root)) << c.what;
    EXPECT_GE(elapsed, c.atLeastMs) << c.what;
    EXPECT_LT(elapsed, c.lessThanMs) << c.what;
    CloseHandle(held);
    stopChildAndRemoveTarget(patientCleanup);
    EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES) << c.what;
  }
}

TEST(RemoveTarget, FileStandingAtTheTargetPathEndsTheRetriesAtOnce) {
  publishChildProcess(nullptr);
  removeTargetOnExit = 1;
  // The same hold inside a directory costs every retry; at the path itself the first existence test
  // sees a file, not a directory, and gives up.
  std::wstring root = makeTree(L"compare");
  useAsTarget(root);
  HANDLE held = holdWithoutShareDelete(root + L"\\a.txt");
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  long long withRetries = millisecondsOf([] { stopChildAndRemoveTarget(patientCleanup); });
  CloseHandle(held);
  removeTree(root);

  std::wstring file = scratchPath(L"file-at-target");
  writeFile(file, "not a directory");
  useAsTarget(file);
  held = holdWithoutShareDelete(file);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  long long atOnce = millisecondsOf([] { stopChildAndRemoveTarget(patientCleanup); });
  EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u) << "the file is still there";
  EXPECT_LT(atOnce * 2, withRetries) << atOnce << " ms against " << withRetries << " ms with retries";
  CloseHandle(held);
  DeleteFileW(file.c_str());
}

TEST(RemoveTarget, TargetAlreadyGoneIsNoFault) {
  publishChildProcess(nullptr);
  removeTargetOnExit = 1;
  std::wstring missing = scratchPath(L"never-made");
  useAsTarget(missing);
  stopChildAndRemoveTarget(patientCleanup);
  EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
}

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

TEST(StopChild, ChildThatEndsWithinTheGracePeriodIsNotTerminated) {
  removeTargetOnExit = 0;
  HANDLE child = startSleeper(L"300");
  ASSERT_NE(child, nullptr);
  publishChildProcess(child);
  stopChildAndRemoveTarget(patientCleanup);
  // The cleanup worked on a duplicate: the handle it was shown is still open and usable here.
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(child, &exitCode));
  EXPECT_EQ(exitCode, 42u);
  publishChildProcess(nullptr);
  EXPECT_TRUE(CloseHandle(child));
}

namespace {
// Runs cleanup (which stops the published child) with a child that would sleep for two minutes; the
// milliseconds until it returns, and the child's exit status (0xDEAD: still running).
struct StoppedChild {
  long long elapsed = -1;
  DWORD exitCode = 0xDEAD;
};
template <typename Cleanup>
StoppedChild stopSleepingChild(Cleanup cleanup) {
  StoppedChild stopped;
  HANDLE child = startSleeper(L"120000");
  if (child == nullptr) return stopped;
  publishChildProcess(child);
  stopped.elapsed = millisecondsOf(cleanup);
  WaitForSingleObject(child, 10000);
  GetExitCodeProcess(child, &stopped.exitCode);
  publishChildProcess(nullptr);
  CloseHandle(child);
  return stopped;
}
}  // namespace

// A child that does not end is terminated with 0 after its grace: five seconds for an interruption,
// one for the events after which the system ends the process about five seconds on, so that the
// deletion still has time. The tree is removed after either.
TEST(ConsoleControl, GraceForARunningChildDependsOnTheEvent) {
  struct Case {
    DWORD event;
    long long graceMs;
  } cases[] = {{CTRL_C_EVENT, 5000}, {CTRL_BREAK_EVENT, 5000}, {CTRL_CLOSE_EVENT, 1000}, {CTRL_LOGOFF_EVENT, 1000},
               {CTRL_SHUTDOWN_EVENT, 1000}};
  for (const Case& c : cases) {
    removeTargetOnExit = 1;
    std::wstring root = makeTree(L"grace");
    useAsTarget(root);
    StoppedChild stopped = stopSleepingChild([&] { EXPECT_EQ(onConsoleControl(c.event), FALSE); });
    ASSERT_GE(stopped.elapsed, 0) << "event " << c.event << ": no child";
    EXPECT_GE(stopped.elapsed, c.graceMs - 100) << "event " << c.event << ": terminated before its grace";
    // Well short of the other grace: the two are told apart, with room for a slow machine.
    EXPECT_LT(stopped.elapsed, c.graceMs + 3000) << "event " << c.event;
    EXPECT_EQ(stopped.exitCode, 0u) << "event " << c.event;
    EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES) << "event " << c.event;
  }
}

// The hidden window's procedure, called as the system calls it at the end of a session.
TEST(SessionEnd, TheQueryIsAlwaysAllowedAndOnlyAnEndingSessionCleansUp) {
  removeTargetOnExit = 1;
  std::wstring root = makeTree(L"session");
  useAsTarget(root);
  EXPECT_EQ(onSessionEndMessage(nullptr, WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_EQ(onSessionEndMessage(nullptr, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(onSessionEndMessage(nullptr, WM_QUERYENDSESSION, 0, ENDSESSION_CRITICAL), TRUE);
  EXPECT_TRUE(isDirectory(root)) << "the query cleaned up";
  // wParam FALSE: another program refused, and the session goes on.
  EXPECT_EQ(onSessionEndMessage(nullptr, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF), 0);
  EXPECT_TRUE(isDirectory(root)) << "a session that goes on was cleaned up";

  StoppedChild stopped = stopSleepingChild([] { EXPECT_EQ(onSessionEndMessage(nullptr, WM_ENDSESSION, TRUE, 0), 0); });
  ASSERT_GE(stopped.elapsed, 0) << "no child";
  EXPECT_GE(stopped.elapsed, 900) << "terminated before its grace";
  EXPECT_LT(stopped.elapsed, 4000) << "the short grace was not used";
  EXPECT_EQ(stopped.exitCode, 0u);
  EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES);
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
  publishChildProcess(nullptr);
  removeTargetOnExit = 1;
  std::wstring root = makeTree(L"read-only");
  ASSERT_TRUE(SetFileAttributesW((root + L"\\a.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW((root + L"\\sub\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW((root + L"\\sub").c_str(), FILE_ATTRIBUTE_READONLY));
  useAsTarget(root);
  stopChildAndRemoveTarget(patientCleanup);
  EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES);
}
