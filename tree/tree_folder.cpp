/*
 * Derives one tree's absolute paths from its directory, joins names to directories, recognizes a
 * tree's entries in the folder, and renames a tree or staging directory aside. moveAside's trash
 * names combine identity, process id and a per-process serial, so no two renames collide.
 */
#include "tree/tree_folder.h"

#include <windows.h>

#include "base/wide_text.h"
#include "tree/file_system.h"

namespace {

// Incremented atomically, so threads of one process moving things aside at once still get
// different names.
volatile LONG trashSerial;  // makes each name a process gives to something it moves aside unique

bool isIdentityUnit(wchar_t unit) {
  return (unit >= L'a' && unit <= L'z') || (unit >= L'2' && unit <= L'7');
}

}  // namespace

void nameTree(TreePaths& paths, const wchar_t* directory, const wchar_t* identity) {
  paths.identity = identity;
  copyWideText(paths.path, pathCapacity, directory);
  copyWideText(paths.folder, pathCapacity, directory);
  // Cuts at the last backslash: C:\B\x gives C:\B; without one, folder stays the whole directory.
  for (size_t i = wideLength(paths.folder); i > 0; --i) {
    if (paths.folder[i - 1] == L'\\') {
      paths.folder[i - 1] = 0;
      break;
    }
  }
  copyWideText(paths.lockPath, pathCapacity, directory);
  appendWideText(paths.lockPath, pathCapacity, lockSuffix);
  copyWideText(paths.stagingPath, pathCapacity, directory);
  appendWideText(paths.stagingPath, pathCapacity, stagingSuffix);
}

void joinPath(wchar_t* out, const wchar_t* directory, const wchar_t* name) {
  copyWideText(out, pathCapacity, directory);
  appendWideUnit(out, pathCapacity, L'\\');
  appendWideText(out, pathCapacity, name);
}

bool splitTreeName(const wchar_t* name, const wchar_t** suffix) {
  for (size_t i = 0; i < treeIdentityLength; ++i) {
    // A terminator is no identity unit, so a short name fails here without reading past its end.
    if (!isIdentityUnit(name[i])) return false;
  }
  const wchar_t* rest = name + treeIdentityLength;
  // Only an exact lock or staging suffix counts, while a trash suffix may be followed by anything.
  if (rest[0] != 0 && !sameWideText(rest, lockSuffix) && !sameWideText(rest, stagingSuffix) &&
      !wideTextStartsWith(rest, trashSuffix)) {
    return false;
  }
  *suffix = rest;
  return true;
}

bool moveAside(const wchar_t* folder, const wchar_t* path, const wchar_t* identity, int retries) {
  wchar_t name[treeIdentityLength + 64];
  copyWideText(name, sizeof name / sizeof name[0], identity);
  appendWideText(name, sizeof name / sizeof name[0], trashSuffix);
  appendDecimal(name, sizeof name / sizeof name[0], GetCurrentProcessId());
  appendWideUnit(name, sizeof name / sizeof name[0], L'-');
  appendDecimal(name, sizeof name / sizeof name[0], static_cast<uint64_t>(InterlockedIncrement(&trashSerial)));
  wchar_t trash[pathCapacity];
  joinPath(trash, folder, name);
  return renameEntry(path, trash, retries) == 0;
}
