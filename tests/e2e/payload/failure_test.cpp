// Failures met while a tree is unpacked, against an ending that is already under way: each is reported
// once, and the ending, which stops the writers and removes the tree, is never left waiting for good.
#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include <string>

#include "base/fatal.h"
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

// The launcher's code starts its threads through this program's import address table.
extern "C" void* __imp_CreateThread;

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
