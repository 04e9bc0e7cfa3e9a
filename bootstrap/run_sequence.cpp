#include "bootstrap/run_sequence.h"

#include <windows.h>

#include <errno.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/fatal.h"
#include "base/process_state.h"
#include "base/wide_text.h"
#include "child/entry_library.h"
#include "child/supervision.h"
#include "payload/embedded_block.h"
#include "payload/unpacker.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "paths/path_template.h"
#include "resources/product_constants.h"

namespace {

constexpr size_t parentImageCapacity = 2048;

bool startedByParent;                      // the role, decided once at start: true in the child
wchar_t entryLibraryPath[pathCapacity];    // child: the payload's first record below targetDirectory

const wchar_t* targetTemplate() {
  return korvalTargetTemplate[0] != 0 ? korvalTargetTemplate : PER_RUN_TARGET_TEMPLATE;
}

// From the first file on, a parent that cannot start its application removes what it unpacked: a
// damaged or unwritable tree would otherwise stay in %TEMP% on every failed start.
void removeFailedStart() {
  abandonUnpacking();
  stopChildAndRemoveTarget();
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

  static wchar_t parentImage[parentImageCapacity];
  bool same = false;
  if (K32GetModuleFileNameExW(process, nullptr, parentImage, parentImageCapacity) != 0) {
    // Both sides are resolved by the same rules, so a parent started as C:\PROGRA~1\x.exe and a child
    // started as "C:\Program Files\x.exe" (or through a link) compare equal.
    resolveFinalPath(parentImage, parentImageCapacity);
    same = wcscmp(parentImage, ownExecutablePath(true)) == 0;
  }
  CloseHandle(process);
  return same;
}

void resetParentEnvironment() {
  writeEnvironmentVariable("KORVAL_ONEFILE_START", nullptr);
  writeEnvironmentVariable("KORVAL_ONEFILE_TIME_US", nullptr);
  writeEnvironmentVariable("KORVAL_ONEFILE_RANDOM", nullptr);

  char narrowId[128] = {};
  wchar_t wideId[128];
  // msvcrt's _snprintf: mingw's C99 snprintf would bring 30 KiB of formatting code for one number.
  _snprintf(narrowId, sizeof narrowId - 1, "%ld", static_cast<long>(GetCurrentProcessId()));
  widenText(narrowId, wideId, 128);
  writeEnvironmentVariable("KORVAL_ONEFILE_PARENT", wideId);
}

void computeTargetDirectory() {
  static wchar_t fullPath[pathCapacity];
  bool expanded = expandPathTemplate(targetDirectory, targetTemplate(), pathCapacity);
  DWORD length = GetFullPathNameW(targetDirectory, pathCapacity, fullPath, nullptr);
  if (length < 1 || length > pathCapacity - 1) abort();
  copyWideText(targetDirectory, pathCapacity, fullPath);
  // Reported only now, after the full-path step, as the start-up sequence has always done.
  if (!expanded) failTemplateExpansion(targetTemplate());
}

int runLauncher() {
  // Takes the current directory out of the library search order. (Wine ignores this; Windows does not.)
  SetDllDirectoryW(L"");

  startedByParent = isStartedByParent();
  if (startedByParent) {
    computeTargetDirectory();
    openPayloadStream();
    // The parent has unpacked and verified the tree: the child reads the first name and no further.
    locateEntryLibrary(entryLibraryPath);
    runEntryLibrary(entryLibraryPath);
  }

  resetParentEnvironment();
  computeTargetDirectory();
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    failWithMessage("Error, failed to register signal handler.");
  }
  openPayloadStream();
  // From here on the cleanup removes the tree: after the child, on a console event, on a failed start.
  InterlockedExchange(&removeTargetOnExit, 1);
  setFailureCleanup(removeFailedStart);
  unpackPayload(targetDirectory);
  return static_cast<int>(runChildProcess());
}
