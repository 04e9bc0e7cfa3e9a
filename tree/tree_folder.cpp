#include "tree/tree_folder.h"

#include <windows.h>

#include "base/wide_text.h"
#include "tree/file_system.h"

namespace {

volatile LONG trashSerial;  // makes each name a process gives to something it moves aside unique

bool isIdentityUnit(wchar_t unit) {
  return (unit >= L'a' && unit <= L'z') || (unit >= L'2' && unit <= L'7');
}

}  // namespace

void joinPath(wchar_t* out, const wchar_t* directory, const wchar_t* name) {
  copyWideText(out, pathCapacity, directory);
  appendWideUnit(out, pathCapacity, L'\\');
  appendWideText(out, pathCapacity, name);
}

bool startsWith(const wchar_t* text, const wchar_t* prefix) {
  while (*prefix != 0) {
    if (*text++ != *prefix++) return false;
  }
  return true;
}

bool equal(const wchar_t* a, const wchar_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

bool splitTreeName(const wchar_t* name, const wchar_t** suffix) {
  for (size_t i = 0; i < treeIdentityLength; ++i) {
    if (!isIdentityUnit(name[i])) return false;
  }
  const wchar_t* rest = name + treeIdentityLength;
  if (rest[0] != 0 && !equal(rest, lockSuffix) && !equal(rest, stagingSuffix) && !startsWith(rest, trashSuffix)) {
    return false;
  }
  *suffix = rest;
  return true;
}

bool moveAside(PersistentTree& t, const wchar_t* path, const wchar_t* identity, int retries) {
  wchar_t name[treeIdentityLength + 64];
  copyWideText(name, sizeof name / sizeof name[0], identity);
  appendWideText(name, sizeof name / sizeof name[0], trashSuffix);
  appendDecimal(name, sizeof name / sizeof name[0], GetCurrentProcessId());
  appendWideUnit(name, sizeof name / sizeof name[0], L'-');
  appendDecimal(name, sizeof name / sizeof name[0], static_cast<uint64_t>(InterlockedIncrement(&trashSerial)));
  wchar_t trash[pathCapacity];
  joinPath(trash, t.folder, name);
  return renameEntry(path, trash, retries) == 0;
}
