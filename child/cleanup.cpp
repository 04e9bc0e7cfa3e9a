#include "child/cleanup.h"

#include <windows.h>

#include <shellapi.h>
#include <string.h>
#include <wchar.h>

#include "base/process_state.h"
#include "base/system_library.h"
#include "tree/long_path.h"
#include "tree/tree_removal.h"

namespace {

constexpr UINT terminatedChildExitCode = 0;
constexpr int deleteRetries = 20;
constexpr DWORD deleteRetryPauseMs = 100;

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

void issueDeleteRequest() {
  // pFrom is a list of paths ended by an empty one: the directory, then a second terminator. On the
  // stack, not shared: the main thread, the console control thread and the session-end window thread
  // may all be deleting, and a buffer that one of them is refilling could hand another's request a cut
  // path (a parent directory of the target) to delete. The plain path: the shell takes no "\\?\" form.
  wchar_t from[pathCapacity + 1];
  wmemset(from, 0, pathCapacity + 1);
  wcscpy(from, targetDirectory);
  SHFILEOPSTRUCTW request;
  memset(&request, 0, sizeof request);
  request.hwnd = nullptr;
  request.wFunc = FO_DELETE;
  request.pFrom = from;
  request.pTo = L"";
  request.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;  // deleted outright, no window
  request.fAnyOperationsAborted = FALSE;
  request.hNameMappings = nullptr;
  request.lpszProgressTitle = L"";
  runShellFileOperation(&request);
}

bool targetDirectoryRemains() {
  constexpr size_t capacity = pathCapacity + extendedLengthGrowth;
  wchar_t extended[capacity];
  DWORD attributes = GetFileAttributesW(toExtendedLengthPath(targetDirectory, extended, capacity));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// One attempt at removing the tree. The launcher's own walk goes first: it takes paths of any depth
// (the shell's delete handles none of MAX_PATH or more and leaves such a tree whole), and it removes
// a link without descending into it, where Wine's SHFileOperationW follows a link to a directory and
// empties its target. The shell's delete then gets what the walk left, unless that includes a link.
void attemptRemoval() {
  if (removeTreeByWalk(targetDirectory) && targetDirectoryRemains()) issueDeleteRequest();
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
  attemptRemoval();
  // Only the existence test ends the retries: an attempt's outcome says little (files held open by
  // others, Wine's codes), and a second thread may be removing the same tree.
  for (int retry = 0; retry < deleteRetries; ++retry) {
    if (!targetDirectoryRemains()) return;
    if (limits.retryForMs != INFINITE && GetTickCount64() - started >= limits.retryForMs) return;
    Sleep(deleteRetryPauseMs);
    attemptRemoval();
  }
}

BOOL WINAPI onConsoleControl(DWORD event) {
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
