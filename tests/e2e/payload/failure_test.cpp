// Failures met while a tree is unpacked: each is reported once, after the slim lock of the region that
// met it is let go (base/slim_lock.h; this program's launcher code counts the locks and would end with a
// message of its own otherwise), and an ending already under way, which stops the writers and removes
// the tree, is never left waiting for good.
#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/slim_lock.h"
#include "base/wide_text.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/run_context.h"
#include "bootstrap/run_sequence.h"
#include "import_patch.h"
#include "payload/embedded_block.h"
#include "payload/stream_reader.h"
#include "payload_test_support.h"
#include "probe_report.h"
#include "scenario.h"
#include "scratch_temp.h"
#include "tree/unpacker.h"

using namespace payload_test;

// The launcher's code starts its threads and makes directories through this program's import address
// table.
extern "C" void* __imp_CreateThread;
extern "C" void* __imp_CreateDirectoryW;

namespace {

using CreateThreadFunction = HANDLE(WINAPI*)(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD,
                                             DWORD*);
CreateThreadFunction systemCreateThread;

RunContext run;

// What a console control event does: the run's ending, then the end of the process with its status.
DWORD WINAPI endLikeAConsoleEvent(void*) {
  ExitProcess(endRun(run, patientCleanup));
}

// The second thread of the unpack (its second writer) cannot be had, and by the time the unpacker hears
// so, an ending on another thread has stopped the first writer and waits for the rest.
int threadsAsked;
HANDLE WINAPI secondThreadFailsDuringAnEnding(SECURITY_ATTRIBUTES* security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                             void* parameter, DWORD flags, DWORD* id) {
  if (++threadsAsked != 2) return systemCreateThread(security, stack, start, parameter, flags, id);
  HANDLE ending = systemCreateThread(nullptr, 0, endLikeAConsoleEvent, nullptr, 0, nullptr);
  CloseHandle(ending);
  // The ending asks the writers to stop under the queue's lock; the first one ends at once.
  while (!run.unpacking.stopWriting) Sleep(10);
  Sleep(300);
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// A parent's unpack as the run sequence begins it: the tree made, and from then on the ending's.
void beginUnpacking() {
  resetParentEnvironment();
  computeTargetDirectory(run.directory);
  prepareEnding(run);
  setFailureCleanup(endFailedStart);
  printf("target=%s\n", narrow(run.directory).c_str());
  fflush(stdout);
  openPayloadStream(run.stream);
  if (makeTreeDirectory(run.unpacking, run.directory) != 0) failOpeningForWriting(run.directory);
  copyWideText(run.removal, pathCapacity, run.directory);
  run.removeOnEnd = true;
}

HANDLE WINAPI noThread(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD, DWORD*) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// Every directory below the tree's own is refused, as a folder the user may not write would be.
using CreateDirectoryFunction = BOOL(WINAPI*)(LPCWSTR, LPSECURITY_ATTRIBUTES);
CreateDirectoryFunction systemCreateDirectory;
BOOL WINAPI nothingBelowTheTree(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  size_t length = wideLength(run.directory);
  if (wcsncmp(path + 4, run.directory, length) == 0 && path[4 + length] == L'\\') {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return systemCreateDirectory(path, security);
}

}  // namespace

SCENARIO(writerCannotStartDuringAnEnding) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  if (system.dwNumberOfProcessors < 2) return 77;  // one writer: no second thread to refuse
  systemCreateThread = reinterpret_cast<CreateThreadFunction>(
      replaceImport(&__imp_CreateThread, reinterpret_cast<void*>(&secondThreadFailsDuringAnEnding)));
  beginUnpacking();
  unpackPayload(run.unpacking, run.stream);
  return 0;
}

// The failed start of a writer is reported, and the ending that was already waiting for the writers
// finishes: it removes the tree and ends the process, with its own status or the report's.
TEST(UnpackFailure, WriterThatCannotStartDuringAnEndingLetsTheEndingFinish) {
  ScratchTemp temp;
  ProcessRun scenario;
  temp.applyTo(scenario);
  scenario.timeoutMs = 30000;
  ProcessResult r = runScenario("writerCannotStartDuringAnEnding", {}, scenario);
  if (r.exitCode == 77) GTEST_SKIP() << "a single processor: one writer";
  ASSERT_FALSE(r.timedOut) << "the ending waits for a writer that never started\n" << r.out << r.err;
  EXPECT_TRUE(r.exitCode == 2 || r.exitCode == 0xC000013Au) << r.exitCode << "\n" << r.out << r.err;
  if (r.exitCode == 2) {
    EXPECT_EQ(r.err.rfind("Error, couldn't unpack file to target path. ([Error 8]", 0), 0u) << r.err;
  }
  EXPECT_EQ(temp.entries().size(), 0u) << temp.listing();
}

// ---- the slim locks' rule ----

// The check itself: a report made while a slim lock is held ends with the check's message.
SCENARIO(reportUnderASlimLock) {
  static SRWLOCK lock = SRWLOCK_INIT;
  lockExclusive(&lock);
  failWithMessage("Error, a report under a lock.");
}

// The tree's directory, made under the unpack's queue lock, cannot be made: its parent is a file.
SCENARIO(treeDirectoryCannotBeMade) {
  beginUnpacking();
  return 0;
}

// A writer's thread, started under the queue lock, cannot be had.
SCENARIO(writerCannotStart) {
  beginUnpacking();
  replaceImport(&__imp_CreateThread, reinterpret_cast<void*>(&noThread));
  unpackPayload(run.unpacking, run.stream);
  return 0;
}

// A directory of the tree, made by a writer under the unpack's directory lock, cannot be made.
SCENARIO(directoryInTheTreeCannotBeMade) {
  beginUnpacking();
  systemCreateDirectory = reinterpret_cast<CreateDirectoryFunction>(
      replaceImport(&__imp_CreateDirectoryW, reinterpret_cast<void*>(&nothingBelowTheTree)));
  unpackPayload(run.unpacking, run.stream);
  return 0;
}

// Each locked region of the unpack that meets a failure: the report comes, with its own message and
// status 2, once the lock is let go; and the check of the rule ends a report under a lock.
TEST(UnpackFailure, EveryLockedRegionReportsItsFailureAfterLettingTheLockGo) {
  struct Case {
    const char* scenario;
    bool temporaryFolderUnderAFile;
    std::string message;  // the start of standard error
  } cases[] = {
      {"treeDirectoryCannotBeMade", true, "Error, failed to open '"},
      {"writerCannotStart", false, "Error, couldn't unpack file to target path. ([Error 8] "},
      {"directoryInTheTreeCannotBeMade", false, "Error, failed to open '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScratchTemp temp;
    ProcessRun scenario;
    temp.applyTo(scenario);
    scenario.timeoutMs = 30000;
    if (c.temporaryFolderUnderAFile) {
      ASSERT_TRUE(writeFile(temp.path() + L"\\file", "a file where a folder should be"));
      scenario.setVariables = {{L"TMP", temp.path() + L"\\file\\temp"}, {L"TEMP", temp.path() + L"\\file\\temp"}};
    }
    ProcessResult r = runScenario(c.scenario, {}, scenario);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 2u) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    std::vector<std::wstring> left = temp.entries();
    if (c.temporaryFolderUnderAFile) left.erase(std::remove(left.begin(), left.end(), L"file"), left.end());
    EXPECT_EQ(left.size(), 0u) << temp.listing();
  }

  ProcessResult r = runScenario("reportUnderASlimLock");
  EXPECT_EQ(r.exitCode, abortExitStatus) << r.out << r.err;
  EXPECT_EQ(r.err, "Error, a failure was reported while a lock was held.\r\n");
  EXPECT_EQ(r.out, "");
}
