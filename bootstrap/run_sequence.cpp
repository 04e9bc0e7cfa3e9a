#include "bootstrap/run_sequence.h"

#include <windows.h>

#include <errno.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/fatal.h"
#include "base/own_image.h"
#include "base/process_state.h"
#include "base/wide_text.h"
#include "bootstrap/cleanup.h"
#include "child/entry_library.h"
#include "bootstrap/supervision.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "paths/path_template.h"
#include "payload/embedded_block.h"
#include "tree/persistent_tree.h"
#include "tree/unpacker.h"

namespace {

bool startedByParent;                      // the role, decided once at start: true in the child
wchar_t runDirectory[pathCapacity];        // this run's directory (computeTargetDirectory), main thread
wchar_t entryLibraryPath[pathCapacity];    // child: the payload's first record below runDirectory
wchar_t entryProgramPath[pathCapacity];    // parent of a program entry: that program below runDirectory

// Set (to "1") by a persistent launcher's parent that runs from a per-run directory because it cannot
// use its tree; its child inherits it and so computes that directory too.
constexpr char perRunVariable[] = "KORVAL_ONEFILE_PER_RUN";

// The template and identity that `pack` wrote into the image; an empty template is the per-run one.
const wchar_t* targetTemplate() {
  return launcherConstant(launcherConstantTargetTemplate);
}
const wchar_t* treeIdentity() {
  return launcherConstant(launcherConstantTreeIdentity);
}

// The program that the parent starts as its child: an entry program in the tree, which `pack` named,
// or null for the launcher itself (whose child role loads the entry library). Read once
// runDirectory is final.
const wchar_t* childProgram() {
  const wchar_t* name = launcherConstant(launcherConstantEntryProgram);
  if (name[0] == 0) return nullptr;
  copyWideText(entryProgramPath, pathCapacity, runDirectory);
  appendWideUnit(entryProgramPath, pathCapacity, L'\\');
  appendWideText(entryProgramPath, pathCapacity, name);
  return entryProgramPath;
}

bool persistentLauncher() {
  return treeIdentity()[0] != 0;
}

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
}

}  // namespace

bool isStartedByParent() {
  wchar_t* value = readEnvironmentVariable("KORVAL_ONEFILE_PARENT");
  if (value == nullptr) return false;

  // wcstol takes leading blanks and a sign; anything after the digits is refused.
  wchar_t* end = nullptr;
  errno = 0;
  long parentId = wcstol(value, &end, 10);
  bool parsed = errno != ERANGE && end != value && *end == 0;
  free(value);
  if (!parsed) return false;

  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                               static_cast<DWORD>(parentId));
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
  writeEnvironmentVariable("KORVAL_ONEFILE_START", nullptr);
  writeEnvironmentVariable("KORVAL_ONEFILE_TIME_US", nullptr);
  writeEnvironmentVariable("KORVAL_ONEFILE_RANDOM", nullptr);
  writeEnvironmentVariable(perRunVariable, nullptr);

  wchar_t wideId[decimalDigitsCapacity + 1] = {};
  appendDecimal(wideId, decimalDigitsCapacity + 1, GetCurrentProcessId());
  writeEnvironmentVariable("KORVAL_ONEFILE_PARENT", wideId);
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

int runLauncher() {
  // Takes the current directory out of the library search order. (Wine ignores this; Windows does not.)
  SetDllDirectoryW(L"");

  startedByParent = isStartedByParent();
  if (startedByParent) {
    computeTargetDirectory(runDirectory);
    openPayloadStream();
    // The parent has unpacked and verified the tree: the child reads the first name and no further.
    locateEntryLibrary(runDirectory, entryLibraryPath);
    runEntryLibrary(runDirectory, entryLibraryPath);
  }

  resetParentEnvironment();
  computeTargetDirectory(runDirectory);
  // The one console control handler and the one failure cleanup (bootstrap/cleanup.h), each safe before
  // its parts of the run have begun.
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    failWithMessage("Error, failed to register signal handler.");
  }
  setFailureCleanup(cleanUpFailedStart);
  if (persistentLauncher()) {
    // The tree is shared: removeTargetOnExit stays clear, so that neither the child's end nor a console
    // event removes it.
    if (preparePersistentTree(runDirectory, treeIdentity())) {
      startOldTreeRemoval(treeIdentity());
      DWORD status = runChildProcess(childProgram());
      stopOldTreeRemoval();
      return static_cast<int>(status);
    }
    // Damaged while instances run from it, or its folder cannot be used: this start runs from a
    // directory of its own, unpacked and removed as a per-run launcher's.
    writeEnvironmentVariable(perRunVariable, L"1");
    computeTargetDirectory(runDirectory);
  }
  openPayloadStream();
  // From here on the cleanup removes the tree: after the child, on a console event, on a failed start.
  // The directory is handed to the cleanup first (base/process_state.h has the rule).
  copyWideText(targetDirectory, pathCapacity, runDirectory);
  InterlockedExchange(&removeTargetOnExit, 1);
  unpackPayload(runDirectory);
  return static_cast<int>(runChildProcess(childProgram()));
}
