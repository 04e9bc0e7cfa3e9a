#include "bootstrap/cleanup.h"

#include <stdint.h>
#include <windows.h>

#include "base/debug_lines.h"
#include "base/fatal.h"
#include "base/own_image.h"
#include "base/system_library.h"
#include "tree/file_system.h"
#include "tree/in_use_mark.h"
#include "tree/persistent_tree.h"
#include "tree/tree_job.h"
#include "tree/tree_sweep.h"
#include "tree/tree_walk.h"
#include "tree/unpacker.h"

namespace {

// The run that the console control handler, the session-end window and failure reports end. Written
// once by prepareEnding, before any of them can come.
RunContext* endingRun;

// A terminated child's handles, its hold on the tree's in-use mark among them, are closed only once
// its termination is done; TerminateProcess does not wait for that.
constexpr DWORD terminationWaitMs = 1000;

// The background threads stop between two short steps (one removal, one rename): one that has not
// stopped after this long is held up in the system, and the ending goes on without it, leaving the
// rest of its deadline to the removal.
constexpr DWORD backgroundStopMs = 1000;

// Stops the child, if one was started: its grace, then termination. Returns its exit status.
DWORD stopChild(const RunContext& run) {
  HANDLE child = run.child;
  if (child == nullptr) return endedRunStatus;
  if (!waitBefore(child, INFINITE, run.graceDeadline)) {
    TerminateProcess(child, endedRunStatus);
    if (!waitBefore(child, terminationWaitMs, run.endDeadline)) return endedRunStatus;
  }
  DWORD status = 0;
  return GetExitCodeProcess(child, &status) ? status : 1;
}

// Removes the run's tree unless another process still runs from it, as the sweep removes one: the
// mark last, so that a kill at any moment of it leaves either the whole tree with its mark or a part
// of one that a later start's sweep finishes (an empty directory included).
void removeRunTree(RunContext& run) {
  if (run.inUseMark != nullptr) {
    CloseHandle(run.inUseMark);
    run.inUseMark = nullptr;
  }
  // A process that the application started without the launcher's handles (a helper, an updater)
  // holds no mark but is of the job: the tree stays whole for it, for a later start's sweep, and the
  // run ends at once.
  if (run.job != nullptr && jobRunsBesides(run.job, run.childId)) return;
  OwnedHandle mark;
  // A later instance of the application runs from it: it stays whole, for a later start's sweep. A
  // tree without a mark (it was not made yet) is this run's alone.
  if (takeTree(run.removal, &mark, 1) == TreeHold::inUse) return;
  // Only the existence test and what is left end the retries: an attempt's outcome says little (files
  // held open by others, Wine's codes). The bound and the pause are the retry policy's
  // (tree/file_system.h); what they wait for is a file that another process still holds open, or the
  // directory itself. None starts that would end past the deadline.
  bool markGone = false;
  for (int retry = 0;; ++retry) {
    if (!markGone && removeAllButTheMark(run.removal, nullptr, &run.endDeadline)) {
      markGone = true;
      if (removeMarkAndDirectory(run.removal, &mark)) return;
    } else if (markGone && removeEmptyTreeDirectory(run.removal)) {
      return;
    }
    if (!isDirectoryAt(run.removal)) return;
    if (retry == busyRetries || millisecondsLeft(run.endDeadline) <= busyPauseMs) break;
    Sleep(busyPauseMs);
  }
  // What is left (a file that another program holds open) keeps the mark, which the hold's close
  // leaves in place: a later start's sweep knows it for a tree and finishes it once the file is let go.
}

}  // namespace

void prepareEnding(RunContext& run) {
  InitializeCriticalSection(&run.endLock);
  endingRun = &run;
}

DWORD endRun(RunContext& run, CleanupLimits limits) {
  // Before the lock, which an ending under way holds to its end: that ending keeps to these deadlines
  // too where they are the earlier ones.
  ULONGLONG now = GetTickCount64();
  moveDeadlineEarlier(run.endDeadline, now + limits.budgetMs);
  moveDeadlineEarlier(run.graceDeadline, now + (limits.childGraceMs < limits.budgetMs ? limits.childGraceMs : limits.budgetMs));
  EnterCriticalSection(&run.endLock);
  if (!run.ending) {
    run.ending = true;
    DWORD began = debugMilliseconds();
    // Nothing may still write into the tree, or move or delete beside it, when it is removed. Both
    // background threads are asked to stop before either is waited for: each may be waiting for the
    // other's walk (walks take turns, tree/tree_walk.h).
    waitBefore(run.sweep.background.thread, limits.sweepPatienceMs, run.endDeadline);
    askToStop(run.sweep.background);
    askToStop(run.persistent.removal);
    waitBefore(run.sweep.background.thread, backgroundStopMs, run.endDeadline);
    waitBefore(run.persistent.removal.thread, backgroundStopMs, run.endDeadline);
    abandonUnpacking(run.unpacking, run.endDeadline);
    abandonStaging(run.persistent, run.endDeadline);
    run.endStatus = stopChild(run);
    if (run.removeOnEnd) removeRunTree(run);
    writeRunEndLine(run.endStatus, began);
  }
  DWORD status = run.endStatus;
  LeaveCriticalSection(&run.endLock);
  return status;
}

void startTreeSweepUnlessEnding(RunContext& run) {
  EnterCriticalSection(&run.endLock);
  if (!run.ending) startTreeSweep(run.sweep);
  LeaveCriticalSection(&run.endLock);
}

void startOldTreeRemovalUnlessEnding(RunContext& run) {
  EnterCriticalSection(&run.endLock);
  if (!run.ending) startOldTreeRemoval(run.persistent);
  LeaveCriticalSection(&run.endLock);
}

bool runHasEnded(RunContext& run) {
  EnterCriticalSection(&run.endLock);
  bool ended = run.ending;
  LeaveCriticalSection(&run.endLock);
  return ended;
}

DWORD endPreparedRun(CleanupLimits limits) {
  return endRun(*endingRun, limits);
}

void endFailedStart() {
  endPreparedRun(patientCleanup);
}

namespace {

// How long the console control handler waits for a library load under way (see
// stopLoadingLibrariesWithin): a load that does not wait for the handler is done well within this.
constexpr DWORD loadWaitMs = 100;

// How long the ending of an interruption waits for the console control event's thread to be done with
// the handlers before it ends the process: the thread returns from the handler at once.
constexpr DWORD handlerThreadWaitMs = 1000;

// The ending of Ctrl-C and Ctrl-Break, on a thread of its own: waits for a library load under way,
// which may go on only once the handler has returned, ends the run, waits for the event's thread
// (whose id is the parameter) to have left the system's handler lock, and ends the process.
DWORD WINAPI endInterruptedRun(void* eventThreadId) {
  stopLoadingLibraries();
  DWORD status = endPreparedRun(patientCleanup);
  HANDLE eventThread = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(reinterpret_cast<uintptr_t>(eventThreadId)));
  if (eventThread != nullptr) WaitForSingleObject(eventThread, handlerThreadWaitMs);
  ExitProcess(status);
}

}  // namespace

BOOL WINAPI onConsoleControl(DWORD event) {
  // The console's whole process group gets Ctrl-C and Ctrl-Break, the application too: in a console
  // launcher they are the application's (a shell or an interpreter cancels a line) once its start has
  // begun, and the parent must neither end it nor end itself before it. It goes on waiting and cleans
  // up after its end. Before that, they end the start as in a GUI launcher.
  bool interruption = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  if (interruption && isConsoleLauncher() && endingRun->childStarting) return TRUE;
  CleanupLimits limits;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      limits = patientCleanup;
      break;
    // The system ends the process about 5 s after the handler starts for these three, whether it has
    // returned or not, and at once when it returns TRUE. A launcher that has loaded the window system
    // is a Windows application to the system and gets no logoff or shutdown event here at all: its
    // session-end window hears of those.
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      limits = hurriedCleanup;
      break;
    default:
      return FALSE;
  }
  // A failure reported on another thread from now on waits for this end; one reported first ends the
  // process itself, and this ending only joins its ending.
  claimTheEnd();
  // API oddity (Wine): the system runs this handler under a lock of its own, which the start and the
  // end of a library take too (the C runtime's registers and removes a console handler of its own): a
  // thread that loads a library may be waiting for this handler to return, and it holds the loader's
  // lock, which the end of the process needs. After Ctrl-C and Ctrl-Break the process goes on once the
  // handler returns, so the ending runs on a thread of its own and the handler returns at once. After
  // the other three the system ends the process when the handler returns: the ending runs here, unless
  // a load is under way that does not finish, and then nothing can be done in time.
  if (interruption) {
    void* eventThreadId = reinterpret_cast<void*>(static_cast<uintptr_t>(GetCurrentThreadId()));
    HANDLE thread = CreateThread(nullptr, 0, endInterruptedRun, eventThreadId, 0, nullptr);
    if (thread != nullptr) {
      CloseHandle(thread);
      return TRUE;
    }
  } else if (!stopLoadingLibrariesWithin(loadWaitMs)) {
    return TRUE;
  }
  stopLoadingLibraries();
  // The system's default handling would end the process with STATUS_CONTROL_C_EXIT on Windows and 0
  // under Wine, whatever the child's end; the run's own status is the same everywhere.
  ExitProcess(endPreparedRun(limits));
}
