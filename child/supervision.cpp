#include "child/supervision.h"

#include <windows.h>

#include <shellapi.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/fatal.h"
#include "base/own_image.h"
#include "base/process_state.h"
#include "base/system_library.h"
#include "base/wide_text.h"
#include "child/command_line.h"
#include "child/session_window.h"
#include "child/tree_removal.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "paths/long_path.h"

namespace {

constexpr UINT terminatedChildExitCode = 0;

// How long the main thread leaves the child's start to itself before it binds the deletion's shell
// library. Loading it (with the window system it brings, about 50 ms of processor time under Wine)
// right after the launch competed with the child's own start for two processors and delayed run_code
// by about 20 ms. A child that ends sooner never needs it: its tree goes by the walk alone.
constexpr DWORD shellBindDelayMs = 500;
constexpr int deleteRetries = 20;
constexpr DWORD deleteRetryPauseMs = 100;

// The presentation and feedback flags of the parent's own start that the child takes over, so that an
// application started hidden, minimised or from a shortcut appears as it was asked to. Left out:
// STARTF_USESTDHANDLES, which the child always gets with the parent's handles, and STARTF_USEHOTKEY,
// whose hot key would travel in hStdInput, where the standard input goes.
constexpr DWORD presentationFlags = STARTF_USESHOWWINDOW | STARTF_USESIZE | STARTF_USEPOSITION |
                                    STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE | STARTF_RUNFULLSCREEN |
                                    STARTF_FORCEONFEEDBACK | STARTF_FORCEOFFFEEDBACK | STARTF_TITLEISLINKNAME |
                                    STARTF_TITLEISAPPID | STARTF_PREVENTPINNING | STARTF_UNTRUSTEDSOURCE;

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

void setChildEnvironment() {
  wchar_t directory[pathCapacity];
  copyWideText(directory, pathCapacity, ownExecutablePath(false));
  wchar_t* lastBackslash = wcsrchr(directory, L'\\');
  if (lastBackslash != nullptr) *lastBackslash = 0;
  writeEnvironmentVariable("KORVAL_ONEFILE_DIRECTORY", directory);
  writeEnvironmentVariable("KORVAL_ORIGINAL_ARGV0", __wargv[0]);
}

// One attempt at removing the tree. The launcher's own walk goes first: it takes paths of any depth
// (the shell's delete handles none of MAX_PATH or more and leaves such a tree whole), and it removes
// a link without descending into it, where Wine's SHFileOperationW follows a link to a directory and
// empties its target. The shell's delete then gets what the walk left, unless that includes a link.
void attemptRemoval() {
  if (removeTreeByWalk(targetDirectory) && targetDirectoryRemains()) issueDeleteRequest();
}

// Takes over the presentation of the parent's own start (see presentationFlags). GetStartupInfoW is
// KERNEL32's: nothing of the window system is loaded before the child starts.
void takeOverStartupInfo(STARTUPINFOW& startup) {
  STARTUPINFOW own;
  memset(&own, 0, sizeof own);
  own.cb = sizeof own;
  GetStartupInfoW(&own);
  startup.dwFlags |= own.dwFlags & presentationFlags;
  startup.wShowWindow = own.wShowWindow;
  startup.dwX = own.dwX;
  startup.dwY = own.dwY;
  startup.dwXSize = own.dwXSize;
  startup.dwYSize = own.dwYSize;
  startup.dwXCountChars = own.dwXCountChars;
  startup.dwYCountChars = own.dwYCountChars;
  startup.dwFillAttribute = own.dwFillAttribute;
  // With these flags lpTitle is no console title but the shortcut's path or the application's user
  // model id, which the shell uses to group the application's windows on the taskbar.
  if ((own.dwFlags & (STARTF_TITLEISLINKNAME | STARTF_TITLEISAPPID)) != 0) startup.lpTitle = own.lpTitle;
}

}  // namespace

wchar_t childCommandLine[commandLineCapacity];

void publishChildProcess(HANDLE process) {
  AcquireSRWLockExclusive(&childProcessLock);
  childProcess = process;
  ReleaseSRWLockExclusive(&childProcessLock);
}

void buildChildCommandLineFromOwnLine(const wchar_t* line) {
  // The child always gets the full module path as argument 0, whatever form the parent was started by.
  fillOwnModuleFileName();
  buildChildCommandLineFromLine(line == nullptr ? L"" : line, ownModuleFileName, childCommandLine,
                                commandLineCapacity);
}

void fillOwnModuleFileName() {
  if (ownModuleFileName[0] != 0) return;
  DWORD length = GetModuleFileNameW(nullptr, ownModuleFileName, pathCapacity);
  if (length == 0 || length >= pathCapacity) abort();
}

DWORD runChildProcess(const wchar_t* program) {
  setChildEnvironment();
  fillOwnModuleFileName();

  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // Handed on whatever they are, null included, so the child's output goes where the parent's goes.
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  takeOverStartupInfo(startup);

  buildChildCommandLineFromOwnLine(GetCommandLineW());

  // No console or process-group flag: the child shares the parent's console and its control events.
  PROCESS_INFORMATION launched;
  memset(&launched, 0, sizeof launched);
  if (!CreateProcessW(program != nullptr ? program : ownModuleFileName, childCommandLine, nullptr, nullptr, TRUE,
                      NORMAL_PRIORITY_CLASS,
                      nullptr, nullptr, &startup, &launched)) {
    failWithSystemError("Error, couldn't launch child", GetLastError());
  }
  CloseHandle(launched.hThread);
  DWORD exitCode = 0;
  publishChildProcess(launched.hProcess);
  // The deletion's shell library and the window system come only once the child has had its start
  // to itself (see shellBindDelayMs; the window's thread waits as long).
  startSessionEndWindow(launched.hProcess);
  if (WaitForSingleObject(launched.hProcess, shellBindDelayMs) == WAIT_TIMEOUT) bindShellFileOperation();

  WaitForSingleObject(launched.hProcess, INFINITE);
  if (!GetExitCodeProcess(launched.hProcess, &exitCode)) exitCode = 1;
  publishChildProcess(nullptr);
  CloseHandle(launched.hProcess);

  stopChildAndRemoveTarget(patientCleanup);
  return exitCode;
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
      // The console's whole process group gets these, the application too: in a console launcher
      // they are the application's (a shell or an interpreter cancels a line), and the parent must
      // neither end it nor end itself before it.
      if (isConsoleLauncher()) return TRUE;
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
