#include "bootstrap/run_sequence.h"

#include <windows.h>

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/debug_lines.h"
#include "base/fatal.h"
#include "base/own_image.h"
#include "base/wide_text.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/progress_window.h"
#include "bootstrap/run_context.h"
#include "bootstrap/supervision.h"
#include "child/entry_library.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "paths/parent_id.h"
#include "paths/path_template.h"
#include "paths/run_variables.h"
#include "payload/embedded_block.h"
#include "tree/in_use_mark.h"
#include "tree/persistent_tree.h"
#include "tree/unpacker.h"

namespace {

// The run, in static storage: its buffers are too large for the stack.
RunContext theRun;

// Set by a persistent launcher's parent that runs from a per-run directory because it cannot use its
// tree, to the cause's word (tree/fallback_reason.h); its child inherits it and so computes that
// directory too. Any value counts, as an older launcher's "1" does.
constexpr const char* perRunVariable = runVariableName(RunVariable::perRun);

// The template and identity that `pack` wrote into the image; an empty template is the per-run one.
const wchar_t* targetTemplate() {
  return launcherConstant(launcherConstantTargetTemplate);
}
const wchar_t* treeIdentity() {
  return launcherConstant(launcherConstantTreeIdentity);
}

// The entry program's record name, or L"" when the entry is a library.
const wchar_t* entryProgramName() {
  return launcherConstant(launcherConstantEntryProgram);
}

// The program that the parent starts as its child: an entry program in the tree, which `pack` named,
// or null for the launcher itself (whose child role loads the entry library). Read once
// run.directory is final.
const wchar_t* childProgram(RunContext& run) {
  const wchar_t* name = entryProgramName();
  if (name[0] == 0) return nullptr;
  copyWideText(run.entryPath, pathCapacity, run.directory);
  appendWideUnit(run.entryPath, pathCapacity, L'\\');
  appendWideText(run.entryPath, pathCapacity, name);
  return run.entryPath;
}

bool persistentLauncher() {
  return treeIdentity()[0] != 0;
}

// Whether this run's tree is a persistent one (else: a per-run directory).
bool runsFromPersistentTree();

bool runsFromPerRunDirectory() {
  wchar_t* value = readEnvironmentVariable(perRunVariable);
  bool set = value != nullptr;
  free(value);
  return set;
}

// Expands templateText into directory, adds identity (when not null) as one more level, and makes the
// whole absolute. A persistent tree's folder is expanded with the module path for {PROGRAM}: that is
// argument 0 in the child, whatever the parent was started by.
void computeTargetDirectoryFrom(wchar_t directory[pathCapacity], const wchar_t* templateText,
                                const wchar_t* identity) {
  static wchar_t fullPath[pathCapacity];
  bool expanded = false;
  if (identity != nullptr) {
    expanded = expandPathTemplate(directory, templateText, pathCapacity, ownModulePath());
    // Joined before the full-path step, so that a folder of "C:" (a program in a drive's root, under
    // {PROGRAM_DIR}) gives "C:\<identity>" and not the current directory of drive C:.
    appendWideUnit(directory, pathCapacity, L'\\');
    appendWideText(directory, pathCapacity, identity);
  } else {
    expanded = expandPathTemplate(directory, templateText, pathCapacity);
  }
  DWORD length = GetFullPathNameW(directory, pathCapacity, fullPath, nullptr);
  if (length < 1 || length > pathCapacity - 1) abort();
  copyWideText(directory, pathCapacity, fullPath);
  // Reported only now, after the full-path step, as the start-up sequence has always done.
  if (!expanded) failTemplateExpansion(templateText);
  writeDebugLine("target \"%ls\" from template \"%ls\"", directory, templateText);
}

// Whether the person asked for the start's debug lines: KORVAL_ONEFILE_DEBUG set, and not to "0".
bool debugLinesAsked() {
  wchar_t* value = readEnvironmentVariable(runVariableName(RunVariable::debug));
  bool asked = value != nullptr && wcscmp(value, L"0") != 0;
  free(value);
  return asked;
}

// The persistent tree's line: what preparePersistentTree found, and how long it took.
void writeTreeLine(TreeStart start, FallbackReason why, DWORD began) {
  DWORD took = debugMilliseconds() - began;
  if (start != TreeStart::unusable) {
    const char* word = start == TreeStart::warm ? "warm" : start == TreeStart::unpacked ? "unpacked" : "repaired";
    writeDebugLine("tree %s (%lu ms)", word, took);
  } else if (why == FallbackReason::runEnding) {
    writeDebugLine("tree abandoned, the run ends (%lu ms)", took);
  } else {
    writeDebugLine("tree fallback %ls (%lu ms)", fallbackReasonWord(why), took);
  }
}

}  // namespace

bool isStartedByParent() {
  // Read as a template's {PID} reads it: a value that names a parent here names its directory there.
  uint32_t parentId = 0;
  if (readParentId(&parentId) != ParentId::announced) return false;

  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parentId);
  if (process == nullptr) return false;

  // The same capacity as the launcher's own path: a parent of the same file has a path as long.
  static wchar_t parentImage[pathCapacity];
  bool same = false;
  DWORD length = K32GetModuleFileNameExW(process, nullptr, parentImage, pathCapacity);
  // A path that fills the whole buffer was cut: no terminator then, and no match.
  if (length != 0 && length < pathCapacity) {
    // Both sides are resolved by the same rules, so a parent started as C:\PROGRA~1\x.exe and a child
    // started as "C:\Program Files\x.exe" (or through a link) compare equal.
    resolveFinalPath(parentImage, pathCapacity);
    same = wcscmp(parentImage, ownExecutablePath(true)) == 0;
  }
  CloseHandle(process);
  return same;
}

void resetParentEnvironment() {
  for (const RunVariableRow& row : runVariables) {
    if (row.clearedAtParentStart) writeEnvironmentVariable(row.name, nullptr);
  }
  announceThisProcessAsParent();
}

void computeTargetDirectory(wchar_t directory[pathCapacity]) {
  if (!persistentLauncher()) {
    computeTargetDirectoryFrom(directory, targetTemplate()[0] != 0 ? targetTemplate() : PER_RUN_TARGET_TEMPLATE,
                               nullptr);
  } else if (runsFromPerRunDirectory()) {
    computeTargetDirectoryFrom(directory, PER_RUN_TARGET_TEMPLATE, nullptr);
  } else {
    computeTargetDirectoryFrom(directory, targetTemplate(), treeIdentity());
  }
}

namespace {

bool runsFromPersistentTree() {
  return persistentLauncher() && !runsFromPerRunDirectory();
}

// Child role: holds the tree that the parent made for as long as this process runs, so that no
// ending removes it meanwhile. False when the tree is gone or going: the parent's run has ended, and
// this process (a later instance that the application started) must not run from it.
bool holdRunTree(const RunContext& run) {
  return runsFromPersistentTree() ? holdPersistentTree(run.directory, treeIdentity()) : holdInUseMark(run.directory);
}

// A start that makes its tree's directory while another start sweeps may see the sweep take the
// directory, still empty, for what a killed run left (tree/in_use_mark.h): it makes both again, this
// many times in all.
constexpr int runTreeAttempts = 3;

// Parent, per-run: makes the tree's directory and its in-use mark, and from then on the ending
// removes them. Under the ending's lock, so that an ending that comes first finds nothing made, and
// one that comes later finds it all. False when the run's ending has begun.
bool makeRunTree(RunContext& run) {
  EnterCriticalSection(&run.endLock);
  DWORD error = 0;
  DWORD markError = 0;
  for (int attempt = 1; attempt <= runTreeAttempts; ++attempt) {
    error = run.ending ? ERROR_CANCELLED : makeTreeDirectory(run.unpacking, run.directory);
    if (error != 0) break;
    copyWideText(run.removal, pathCapacity, run.directory);
    run.removeOnEnd = true;
    HANDLE mark = makeInUseMark(run.directory);
    markError = mark == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    run.inUseMark = mark == INVALID_HANDLE_VALUE ? nullptr : mark;
    if (markError != ERROR_PATH_NOT_FOUND) break;
  }
  LeaveCriticalSection(&run.endLock);
  if (error == ERROR_CANCELLED) return false;
  // A directory that was there already, or could not be made: not this start's, never removed by it.
  if (error != 0) failOpeningForWriting(run.directory);
  // The directory is this run's: the failure's ending removes it.
  if (markError != 0) failWithSystemError("Error, couldn't unpack file to target path.", markError);
  return true;
}

// The entry library in the run's tree, by the name among the image's constants.
void findEntryLibrary(RunContext& run) {
  locateEntryLibrary(run.directory, run.entryPath);
}

// How long the end of a warm start waits for the removal of other builds' trees to stop: a step is one
// removal or one rename.
constexpr DWORD removalStopAtExitMs = 1000;

// Stops the removal of other builds' trees when the application ends the process with exit(): the
// process must not end while that thread is inside a system call (base/background_thread.h).
void stopOldTreeRemovalAtExit() {
  Deadline deadline = {static_cast<LONG64>(GetTickCount64() + removalStopAtExitMs)};
  stopBackgroundThread(theRun.persistent.removal, deadline);
}

// The unpacking's onBegin: the progress window's thread starts with an unpack, so that a warm start,
// which unpacks nothing, has no such thread (under Wine a thread's start cost a warm start a few
// milliseconds of the main thread's time).
void startProgressWindowWithUnpack(void* run) {
  startProgressWindow(*static_cast<RunContext*>(run));
}

// A persistent tree that was there and whole, and an entry library: the application runs in this
// process, as an installed one would, with what a child would have (argument 0 the launcher's full
// path, the library's path in the tree, the run's variables, this process's directory, handles and
// presentation). This process holds the tree's lock for as long as it lives. Ends the process with
// run_code's result.
[[noreturn]] void runInThisProcess(RunContext& run) {
  // Console control events are the application's now, as a child's are: its own handlers, then the
  // system's default handling. The run has nothing to remove.
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  setDebugRole(DebugRole::inProcess);
  setChildEnvironment();
  __wargv[0] = const_cast<wchar_t*>(ownModulePath());
  findEntryLibrary(run);
  // Concurrent with the application, at low priority, and stopped before the process ends; only when
  // there is something to remove.
  if (oldTreesRemain(run.persistent)) {
    atexit(stopOldTreeRemovalAtExit);
    startOldTreeRemovalUnlessEnding(run);
  }
  runEntryLibrary(run.directory, run.entryPath);
}

}  // namespace

int runLauncher() {
  RunContext& run = theRun;
  run.startTick = GetTickCount();
  // Read before the parent's reset of the run's variables, which leaves it alone anyway
  // (paths/run_variables.h says why).
  startDebugLines(debugLinesAsked());
  // Takes the current directory out of the library search order. (Wine ignores this; Windows does not.)
  SetDllDirectoryW(L"");

  // Only a library entry's launcher has a child role: an entry program is the parent's child itself.
  // A copy of the launcher that the program starts (argument 0 is the launcher's path) inherits the
  // parent's id and is a launcher of its own; as a child it would load the program as a library.
  run.startedByParent = entryProgramName()[0] == 0 && isStartedByParent();
  if (run.startedByParent) {
    setDebugRole(DebugRole::child);
    computeTargetDirectory(run.directory);
    if (holdRunTree(run)) {
      // The parent has unpacked and verified the tree: the child needs only the entry's name.
      findEntryLibrary(run);
      runEntryLibrary(run.directory, run.entryPath);
    }
    // The run that made the tree has ended, and the tree goes with it: this process is a parent of
    // its own, with a tree of its own.
    writeDebugLine("tree gone, its run has ended: starting as a parent");
    setDebugRole(DebugRole::parent);
    run.startedByParent = false;
  }

  // The one ending (bootstrap/cleanup.h), reached by the console control handler and by failure
  // reports, each safe before its parts of the run have begun. The handler comes before anything that
  // may load a library (the target's {RANDOM} loads ADVAPI32): a console event that found a load under
  // way and no handler of the launcher's would end the process by the system's default handling,
  // which under Wine can wait for good for that load (see onConsoleControl).
  prepareEnding(run);
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    failWithMessage("Error, failed to register signal handler.");
  }
  setFailureCleanup(endFailedStart);
  resetParentEnvironment();
  computeTargetDirectory(run.directory);
  // Shown only if unpacking takes a while; closed before the application runs.
  run.unpacking.onBegin = startProgressWindowWithUnpack;
  run.unpacking.onBeginContext = &run;
  if (persistentLauncher()) {
    // The tree is shared: nothing of it is this run's to remove, neither at the child's end nor on
    // a console event.
    DWORD began = debugMilliseconds();
    TreeStart start = preparePersistentTree(run.persistent, run.unpacking, run.stream, run.directory, treeIdentity());
    writeTreeLine(start, run.persistent.fallback, began);
    if (start == TreeStart::warm && childProgram(run) == nullptr) runInThisProcess(run);
    if (start != TreeStart::unusable) {
      if (!startChildProcess(run, childProgram(run))) return static_cast<int>(endRun(run, patientCleanup));
      startOldTreeRemovalUnlessEnding(run);
      return static_cast<int>(superviseChildProcess(run));
    }
    if (runHasEnded(run)) return static_cast<int>(endRun(run, patientCleanup));
    // Damaged while instances run from it, or its folder cannot be used: this start runs from a
    // directory of its own, unpacked and removed as a per-run launcher's.
    writeEnvironmentVariable(perRunVariable, fallbackReasonWord(run.persistent.fallback));
    computeTargetDirectory(run.directory);
  }
  DWORD began = debugMilliseconds();
  openPayloadStream(run.stream);
  bool unpacked = makeRunTree(run) && unpackPayload(run.unpacking, run.stream);
  if (unpacked) writeDebugLine("tree unpacked per-run (%lu ms)", debugMilliseconds() - began);
  if (!unpacked || !startChildProcess(run, childProgram(run))) {
    // The run's ending has begun on another thread: its status is the run's.
    return static_cast<int>(endRun(run, patientCleanup));
  }
  return static_cast<int>(superviseChildProcess(run));
}
