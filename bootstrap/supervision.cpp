#include "bootstrap/supervision.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/debug_lines.h"
#include "base/fatal.h"
#include "base/image_sections.h"
#include "base/own_image.h"
#include "base/wide_text.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/progress_window.h"
#include "child/child_job.h"
#include "child/command_line.h"
#include "child/missing_modules.h"
#include "bootstrap/session_window.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "paths/run_variables.h"

namespace {

// How long the main thread leaves the child's start to itself before the sweep of ended runs' trees
// begins: work at the same moment as the child's start competes with it for two processors (loading
// the shell library there once delayed run_code by about 20 ms under Wine).
constexpr DWORD sweepDelayMs = 500;

// A child start that Wine refuses with ERROR_INTERNAL_ERROR is tried this often in all, this far apart
// (under the ending's lock, which a console event then waits for: at most a third of a second).
constexpr int childStartAttempts = 4;
constexpr DWORD childStartRetryMs = 100;

// The presentation and feedback flags of the parent's own start that the child takes over, so that an
// application started hidden, minimised or from a shortcut appears as it was asked to. Left out:
// STARTF_USESTDHANDLES, which the child always gets with the parent's handles, and STARTF_USEHOTKEY,
// whose hot key would travel in hStdInput, where the standard input goes.
constexpr DWORD presentationFlags = STARTF_USESHOWWINDOW | STARTF_USESIZE | STARTF_USEPOSITION |
                                    STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE | STARTF_RUNFULLSCREEN |
                                    STARTF_FORCEONFEEDBACK | STARTF_FORCEOFFFEEDBACK | STARTF_TITLEISLINKNAME |
                                    STARTF_TITLEISAPPID | STARTF_PREVENTPINNING | STARTF_UNTRUSTEDSOURCE;

}  // namespace

void setChildEnvironment() {
  wchar_t directory[pathCapacity];
  copyWideText(directory, pathCapacity, ownExecutablePath(false));
  wchar_t* lastBackslash = wcsrchr(directory, L'\\');
  if (lastBackslash != nullptr) *lastBackslash = 0;
  writeEnvironmentVariable(runVariableName(RunVariable::directory), directory);
  writeEnvironmentVariable(runVariableName(RunVariable::originalArgument0), __wargv[0]);
}

namespace {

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

bool buildChildCommandLineFromOwnLine(const wchar_t* line) {
  // The child always gets the full module path as argument 0, whatever form the parent was started by.
  return buildChildCommandLineFromLine(line == nullptr ? L"" : line, ownModulePath(), childCommandLine,
                                       commandLineCapacity);
}

bool startChildProcess(RunContext& run, const wchar_t* program) {
  // The tree is complete: the progress window is gone before the application can show its own.
  closeProgressWindow(run);
  setChildEnvironment();

  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // Handed on whatever they are, null included, so the child's output goes where the parent's goes.
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  takeOverStartupInfo(startup);

  // The module path in place of a short argument 0 can make the line longer than the system takes.
  if (!buildChildCommandLineFromOwnLine(GetCommandLineW())) {
    failWithSystemError("Error, couldn't launch child", ERROR_FILENAME_EXCED_RANGE);
  }

  // A per-run tree's job is named after it, for a later start's sweep; a persistent tree's lock tells
  // its use, and its run's job only keeps the child from being left suspended (child/child_job.h).
  HANDLE job = makeChildJob(run.removeOnEnd ? run.removal : nullptr);

  // Started under the ending's lock: an ending that came first leaves no child to start, and one that
  // comes later finds the child to stop.
  EnterCriticalSection(&run.endLock);
  if (run.ending) {
    LeaveCriticalSection(&run.endLock);
    if (job != nullptr) CloseHandle(job);
    return false;
  }
  // No console or process-group flag: the child shares the parent's console and its control events.
  // From here on a console's Ctrl-C is the application's.
  run.childStarting = true;
  // Handles are inherited: the standard ones, and the tree's in-use mark or lock (the job's is not
  // inheritable).
  PROCESS_INFORMATION launched;
  memset(&launched, 0, sizeof launched);
  bool inJob = false;
  // Wine oddity: on a heavily loaded machine it now and then refuses a start with ERROR_INTERNAL_ERROR
  // (1359) for no reason of the child's, and the same start a moment later works. Windows fails no
  // start that way, so the tries cost nothing there.
  for (int attempt = 1;; ++attempt) {
    if (startProcessInJob(job, program != nullptr ? program : ownModulePath(), childCommandLine, TRUE,
                          NORMAL_PRIORITY_CLASS, startup, &launched, &inJob)) {
      break;
    }
    DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == childStartAttempts) {
      LeaveCriticalSection(&run.endLock);
      failWithSystemError("Error, couldn't launch child", error);
    }
    Sleep(childStartRetryMs);
  }
  // The child runs: a parent killed from now on leaves it running.
  releaseChildJob(job);
  if (!inJob && job != nullptr) {
    CloseHandle(job);
    job = nullptr;
  }
  run.child = launched.hProcess;
  run.childId = launched.dwProcessId;
  run.job = job;
  LeaveCriticalSection(&run.endLock);
  CloseHandle(launched.hThread);
  writeDebugLine("child %lu started \"%ls\"", launched.dwProcessId, program != nullptr ? program : ownModulePath());
  return true;
}

namespace {

// An entry program that the loader could not start ends with a status alone (0xC0000135, 0xC000007B),
// which tells a user nothing: it gets the line a library entry gets for the same fault, naming the
// DLLs, and the run ends with that status through the failure's ending, which removes the tree.
// "Could not start" is told by the status and by the DLLs themselves (child/missing_modules.h), not
// by how long the child ran: a start under load can take any time.
void explainUnstartedProgram(RunContext& run) {
  if (launcherConstant(launcherConstantEntryProgram)[0] == 0) return;
  DWORD status = 0;
  if (!GetExitCodeProcess(run.child, &status)) return;
  static char line[4 * 32768];
  if (describeProgramStartFailure(run.entryPath, status, line, sizeof line)) failWithStatus(line, status);
}

}  // namespace

DWORD superviseChildProcess(RunContext& run) {
  // The sweep of ended runs' trees, and the session-end window's window system, come only once the
  // child has had its start to itself (see sweepDelayMs; the window's thread waits as long), or has
  // ended.
  startSessionEndWindow(run);
  WaitForSingleObject(run.child, sweepDelayMs);
  startTreeSweepUnlessEnding(run);
  WaitForSingleObject(run.child, INFINITE);
  writeProcessEndLine("child", run.child);
  explainUnstartedProgram(run);
  return endRun(run, patientCleanup);
}
