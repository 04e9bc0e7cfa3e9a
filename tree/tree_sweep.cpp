#include "tree/tree_sweep.h"

#include <windows.h>

#include <wchar.h>

#include "base/debug_lines.h"
#include "base/own_image.h"
#include "base/wide_text.h"
#include "paths/path_template.h"
#include "paths/template_shape.h"
#include "payload/tree_marker.h"
#include "tree/file_system.h"
#include "tree/in_use_mark.h"
#include "tree/tree_job.h"
#include "tree/tree_security.h"

namespace {

// Adds the folder and last level of a per-run template whose folder part is fixed, unless both are
// there already. Main thread: the expansion may store values in the environment.
void addTemplateFolder(TreeSweep& sweep, const wchar_t* templateText) {
  size_t folderLength = 0;
  if (sweep.folderCount == sweepFolderCapacity || !splitPerRunTemplate(templateText, &folderLength)) return;
  wchar_t folderTemplate[pathCapacity];
  if (folderLength + 1 > pathCapacity) return;
  wmemcpy(folderTemplate, templateText, folderLength);
  folderTemplate[folderLength] = 0;
  wchar_t expanded[pathCapacity];
  if (!expandPathTemplate(expanded, folderTemplate, pathCapacity)) return;
  wchar_t* folder = sweep.folders[sweep.folderCount];
  DWORD length = GetFullPathNameW(expanded, pathCapacity, folder, nullptr);
  if (length < 1 || length > pathCapacity - 1) return;
  while (length > 0 && folder[length - 1] == L'\\') folder[--length] = 0;
  if (length == 0) return;
  const wchar_t* level = templateText + folderLength + 1;
  for (int i = 0; i < sweep.folderCount; ++i) {
    if (_wcsicmp(sweep.folders[i], folder) == 0 && wcscmp(sweep.levels[i], level) == 0) return;
  }
  copyWideText(sweep.levels[sweep.folderCount], pathCapacity, level);
  ++sweep.folderCount;
}

// Whether the sweep may go on: not stopped, and within its bound.
bool mayGoOn(const TreeSweep& sweep, int taken) {
  return sweep.background.stop == 0 && taken < treesSweptPerStart;
}

void sweepFolder(TreeSweep& sweep, const wchar_t* folder, const wchar_t* level, int& taken) {
  DirectoryListing listing;
  if (!listing.open(folder)) return;
  while (mayGoOn(sweep, taken) && listing.next()) {
    const WIN32_FIND_DATAW& found = listing.entry();
    DWORD attributes = found.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
    if (!nameFitsTemplateLevel(found.cFileName, level)) continue;
    // The tree's path and its mark's must fit the launcher's paths (the appends below would end the
    // process): no launcher made a tree whose mark's path does not.
    size_t markPathLength = wideLength(folder) + 1 + wideLength(found.cFileName) + sizeof "\\" IN_USE_MARK_NAME_TEXT;
    if (markPathLength > pathCapacity) continue;
    wchar_t tree[pathCapacity];
    copyWideText(tree, pathCapacity, folder);
    appendWideUnit(tree, pathCapacity, L'\\');
    appendWideText(tree, pathCapacity, found.cFileName);
    if (!hasOwnerOnlySecurity(tree)) continue;
    OwnedHandle mark;
    TreeHold hold = takeTree(tree, &mark, 0);
    if (hold == TreeHold::notATree) {
      // An empty one is the last of a tree whose removal was cut short after its mark went.
      if (removeEmptyTreeDirectory(tree)) ++taken;
      continue;
    }
    if (hold != TreeHold::taken) continue;
    // A process that the application started without handles holds no mark, but is of its run's job.
    // Once the mark is held here and no process of the job runs, none can come: only a member of the
    // job adds one to it.
    if (treeJobRuns(tree)) {
      mark.close();
      continue;
    }
    ++taken;
    removeTakenTree(tree, &mark, &sweep.background.stop);
  }
}

DWORD WINAPI sweepTrees(void* context) {
  TreeSweep& sweep = *static_cast<TreeSweep*>(context);
  // Background mode lowers the thread's disk and memory priority too, where the system has it; only
  // the thread itself may ask for it. The lowest priority, set before the thread ran, stays otherwise.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  DWORD began = debugMilliseconds();
  int taken = 0;
  for (int i = 0; i < sweep.folderCount && mayGoOn(sweep, taken); ++i) {
    sweepFolder(sweep, sweep.folders[i], sweep.levels[i], taken);
  }
  writeDebugLine("sweep removed %d ended runs' trees (%lu ms)", taken, debugMilliseconds() - began);
  return 0;
}

}  // namespace

void startTreeSweep(TreeSweep& sweep) {
  sweep.folderCount = 0;
  addTemplateFolder(sweep, PER_RUN_TARGET_TEMPLATE);
  addTemplateFolder(sweep, launcherConstant(launcherConstantTargetTemplate));
  // The security that the sweep compares with is made here, on the main thread, where a failure to
  // make it may end the process (a start that has unpacked made it already).
  if (sweep.folderCount == 0 || ownerOnlyUser() == nullptr) return;
  startBackgroundThread(sweep.background, sweepTrees, &sweep);  // without a thread, ended trees wait
}
