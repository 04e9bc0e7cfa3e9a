#include "bootstrap/cleanup.h"

#include <windows.h>

#include "base/own_image.h"
#include "base/process_state.h"
#include "base/system_library.h"
#include "tree/file_system.h"
#include "tree/persistent_tree.h"
#include "tree/tree_walk.h"
#include "tree/unpacker.h"

namespace {

constexpr UINT terminatedChildExitCode = 0;

// The main thread owns the child's handle: it waits on it, reads the exit code and closes it. The
// console control thread and the session-end window thread never use that handle; under this lock
// they take a duplicate of their own, which they wait on, terminate through and close. So each handle
// is closed exactly once and never while another thread uses it, however the events overlap the main
// thread's wait and each other.
SRWLOCK childProcessLock = SRWLOCK_INIT;
HANDLE childProcess;  // the child's process handle or null; written by publishChildProcess under the lock

HANDLE duplicateChildProcess() {
  HANDLE duplicate = nullptr;
  AcquireSRWLockExclusive(&childProcessLock);
  if (childProcess != nullptr) {
    if (!DuplicateHandle(GetCurrentProcess(), childProcess, GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      duplicate = nullptr;
    }
  }
  ReleaseSRWLockExclusive(&childProcessLock);
  return duplicate;
}

bool targetDirectoryRemains() {
  return isDirectoryAt(targetDirectory);
}

}  // namespace

void publishChildProcess(HANDLE process) {
  AcquireSRWLockExclusive(&childProcessLock);
  childProcess = process;
  ReleaseSRWLockExclusive(&childProcessLock);
}

void stopChildAndRemoveTarget(CleanupLimits limits) {
  HANDLE child = duplicateChildProcess();
  if (child != nullptr) {
    if (WaitForSingleObject(child, limits.childGraceMs) != WAIT_OBJECT_0) {
      TerminateProcess(child, terminatedChildExitCode);
    }
    CloseHandle(child);
  }

  if (removeTargetOnExit == 0) return;
  ULONGLONG started = GetTickCount64();
  attemptTreeRemoval(targetDirectory);
  // Only the existence test ends the retries: an attempt's outcome says little (files held open by
  // others, Wine's codes), and a second thread may be removing the same tree. The bound and the pause
  // are the retry policy's (tree/file_system.h); what they wait for is a file that another process
  // still holds open.
  for (int retry = 0; retry < busyRetries; ++retry) {
    if (!targetDirectoryRemains()) return;
    if (limits.retryForMs != INFINITE && GetTickCount64() - started >= limits.retryForMs) return;
    Sleep(busyPauseMs);
    attemptTreeRemoval(targetDirectory);
  }
}

void cleanUpFailedStart() {
  abandonUnpacking();
  stopOldTreeRemoval();
  abandonStaging();
  stopChildAndRemoveTarget(patientCleanup);
}

BOOL WINAPI onConsoleControl(DWORD event) {
  // The console's whole process group gets Ctrl-C and Ctrl-Break, the application too: in a console
  // launcher they are the application's (a shell or an interpreter cancels a line), and the parent
  // must neither end it nor end itself before it. It goes on waiting and cleans up after its end.
  if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && isConsoleLauncher()) return TRUE;
  // The default handling that ends the process must not meet the removal thread inside a system call.
  stopOldTreeRemoval();
  // Each event handled here ends the process once the handler returns: nothing may be loading then,
  // so the deletion uses the shell library only if it was bound before.
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stopLoadingLibraries();
      stopChildAndRemoveTarget(patientCleanup);
      break;
    // The system ends the process about 5 s after the handler starts for these three, whether it has
    // returned or not. A launcher that has loaded the window system (SHELL32 brings it) is a Windows
    // application to the system and gets no logoff or shutdown event here at all: its session-end
    // window hears of those.
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stopLoadingLibraries();
      stopChildAndRemoveTarget(hurriedCleanup);
      break;
    default:
      break;
  }
  return FALSE;  // the next handler, finally the system's, ends the process
}
