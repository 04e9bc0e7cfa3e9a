#include "child/supervision.h"

#include <windows.h>

#include <shellapi.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/fatal.h"
#include "base/process_state.h"
#include "base/system_library.h"
#include "base/wide_text.h"
#include "child/command_line.h"
#include "paths/environment.h"
#include "paths/executable_path.h"

namespace {

constexpr DWORD childGracePeriodMs = 5000;
constexpr UINT terminatedChildExitCode = 0;
constexpr int deleteRetries = 20;
constexpr DWORD deleteRetryPauseMs = 100;

// The main thread owns the child's handle: it waits on it, reads the exit code and closes it. The
// console control thread never uses that handle; under this lock it takes a duplicate of its own,
// which it waits on, terminates through and closes. So each handle is closed exactly once and never
// while another thread uses it, however a control event overlaps the main thread's wait.
SRWLOCK childProcessLock = SRWLOCK_INIT;

void publishChildProcess(HANDLE process) {
  AcquireSRWLockExclusive(&childProcessLock);
  childProcess = process;
  ReleaseSRWLockExclusive(&childProcessLock);
}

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
  // stack, not shared: the main thread and the console control thread may both be deleting, and a
  // buffer that one of them is refilling could hand the other's request a cut path (a parent
  // directory of the target) to delete.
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
  DWORD attributes = GetFileAttributesW(targetDirectory);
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

}  // namespace

wchar_t childCommandLine[commandLineCapacity];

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

DWORD runChildProcess() {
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

  buildChildCommandLineFromOwnLine(GetCommandLineW());

  // No console or process-group flag: the child shares the parent's console and its control events.
  PROCESS_INFORMATION launched;
  memset(&launched, 0, sizeof launched);
  if (!CreateProcessW(ownModuleFileName, childCommandLine, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                      nullptr, nullptr, &startup, &launched)) {
    failWithSystemError("Error, couldn't launch child", GetLastError());
  }
  CloseHandle(launched.hThread);
  DWORD exitCode = 0;
  publishChildProcess(launched.hProcess);
  // Only now, with the child on its way, is the deletion's shell library loaded.
  bindShellFileOperation();

  WaitForSingleObject(launched.hProcess, INFINITE);
  if (!GetExitCodeProcess(launched.hProcess, &exitCode)) exitCode = 1;
  publishChildProcess(nullptr);
  CloseHandle(launched.hProcess);

  stopChildAndRemoveTarget();
  return exitCode;
}

void stopChildAndRemoveTarget() {
  HANDLE child = duplicateChildProcess();
  if (child != nullptr) {
    if (WaitForSingleObject(child, childGracePeriodMs) != WAIT_OBJECT_0) {
      TerminateProcess(child, terminatedChildExitCode);
    }
    CloseHandle(child);
  }

  if (removeTargetOnExit == 0) return;
  issueDeleteRequest();
  // Only the existence test ends the retries: a request's result says little (files held open by
  // others, Wine's codes), and a second thread may be deleting the same tree.
  for (int retry = 0; retry < deleteRetries; ++retry) {
    if (!targetDirectoryRemains()) return;
    Sleep(deleteRetryPauseMs);
    issueDeleteRequest();
  }
}

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stopChildAndRemoveTarget();
      break;
    default:
      break;
  }
  return FALSE;  // the next handler, finally the system's, ends the process
}
