// A parent killed while it starts its child. Run by killed_start.sh, not by the test runner directly:
// see there.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "process_runner.h"
#include "reliability_support.h"
#include "scratch_temp.h"

namespace {

// The parent is killed around the moment it starts its child, while the system may have made the child
// and not yet let its first thread run (CreateProcessW makes it suspended and resumes it before it
// returns): whatever the moment, no process of the run is left behind (a child left suspended would
// never end, and would hold its tree's mark or lock for good), and a per-run tree goes with the next
// start's sweep. The persistent launcher's entry is a program, so that every start, warm too, starts
// a child.
TEST(RunEnd, ParentKilledWhileStartingItsChildLeavesNoProcessBehind) {
  struct Case {
    const char* what;
    const wchar_t* launcher;
    bool perRun;
  } cases[] = {
      {"per run", L"probe_launcher.exe", true},
      {"persistent, program entry", L"reliability_persistent_program.exe", false},
  };
  for (const Case& c : cases) {
    ScratchTemp scratch(L"killed-starting");
    std::wstring path = programBeside(c.launcher);
    for (DWORD delayMs : {0, 0, 2, 5, 10, 15, 20, 30, 45, 60}) {
      SCOPED_TRACE(std::string(c.what) + ", killed " + std::to_string(delayMs) + " ms after the child appeared");
      JobStart start = startInJob(scratch.run(path, joinCommandLine({path})));
      ASSERT_NE(start.process.process, nullptr) << start.process.startError;
      // The child is in the job from the moment the system has made it.
      ULONGLONG until = GetTickCount64() + 60000;
      while (activeProcessesOf(start.job) < 2 && WaitForSingleObject(start.process.process, 1) == WAIT_TIMEOUT &&
             GetTickCount64() < until) {
      }
      Sleep(delayMs);
      TerminateProcess(start.process.process, 1);
      WaitForSingleObject(start.process.process, 60000);
      CloseHandle(start.process.process);
      // The probe returns at once: a child that runs has ended well within this.
      EXPECT_TRUE(waitUntilJobIsEmpty(start.job, 20000))
          << activeProcessesOf(start.job) << " process(es) of the run left behind";
      CloseHandle(start.job);
      if (c.perRun) {
        ProcessResult sweeping = runLauncher(L"probe_launcher.exe", {L"--sleep", L"1500"}, scratch);
        EXPECT_EQ(sweeping.exitCode, 0u) << sweeping.out << sweeping.err;
        EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
      }
    }
  }
}

}  // namespace
