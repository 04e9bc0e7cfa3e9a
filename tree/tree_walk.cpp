#include "tree/tree_walk.h"

#include <windows.h>

#include "base/process_state.h"
#include "base/wide_text.h"

namespace {

constexpr int deepestLevel = 512;  // a 1023-unit record name has at most 512 components

// One directory whose subdirectories are being walked: its search, and its path's length.
struct Level {
  HANDLE search;
  size_t pathLength;
  bool entryPending;  // the search's first entry, still in the walk's find data, is not yet taken
};

struct Walk {
  const TreeVisitor* visitor;
  void* context;
  wchar_t path[pathCapacity];
  size_t rootLength;
  WIN32_FIND_DATAW found;
  Level levels[deepestLevel];
  int depth;
};

bool isDotOrDotDot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

bool isDirectoryToEnter(const WIN32_FIND_DATAW& found) {
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Appends "\name" to the walk's path; false (path unchanged) when it would not fit.
bool enterName(Walk& walk, size_t length, const wchar_t* name) {
  size_t nameLength = wideLength(name);
  if (length + 1 + nameLength + 1 > pathCapacity) return false;
  walk.path[length] = L'\\';
  for (size_t i = 0; i <= nameLength; ++i) walk.path[length + 1 + i] = name[i];
  return true;
}

// Starts a search of the directory at path (of length units) into walk.found.
HANDLE startSearch(Walk& walk, size_t length) {
  if (length + 3 > pathCapacity) return INVALID_HANDLE_VALUE;
  walk.path[length] = L'\\';
  walk.path[length + 1] = L'*';
  walk.path[length + 2] = 0;
  // One basic listing in large pieces: the short names and the extra round trips are of no use here.
  HANDLE search = FindFirstFileExW(walk.path, FindExInfoBasic, &walk.found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  walk.path[length] = 0;
  return search;
}

// The first pass over a directory: everything in it that is not a directory to enter.
bool visitEntries(Walk& walk, size_t length) {
  HANDLE search = startSearch(walk, length);
  if (search == INVALID_HANDLE_VALUE) return true;  // emptied or gone meanwhile: nothing to visit
  bool going = true;
  do {
    if (isDotOrDotDot(walk.found.cFileName) || isDirectoryToEnter(walk.found)) continue;
    if (!enterName(walk, length, walk.found.cFileName)) continue;
    uint64_t size = (static_cast<uint64_t>(walk.found.nFileSizeHigh) << 32) | walk.found.nFileSizeLow;
    going = walk.visitor->entry(walk.path, walk.rootLength, size, walk.found.dwFileAttributes, walk.context);
    walk.path[length] = 0;
  } while (going && FindNextFileW(search, &walk.found));
  FindClose(search);
  return going;
}

// Enters the directory at walk.path: visits its entries, then opens the search for its subdirectories.
bool enterDirectory(Walk& walk) {
  size_t length = wideLength(walk.path);
  if (!visitEntries(walk, length)) return false;
  if (walk.depth + 1 >= deepestLevel) return walk.visitor->directoryDone(walk.path, walk.context);
  HANDLE search = startSearch(walk, length);
  if (search == INVALID_HANDLE_VALUE) return walk.visitor->directoryDone(walk.path, walk.context);
  walk.levels[++walk.depth] = Level{search, length, true};
  return true;
}

}  // namespace

bool walkTree(const wchar_t* root, const TreeVisitor& visitor, void* context) {
  // About 30 KiB: on the stack of whichever thread walks, so that two walks never share it.
  Walk walk;
  walk.visitor = &visitor;
  walk.context = context;
  walk.depth = -1;
  size_t rootLength = wideLength(root);
  if (rootLength + 1 > pathCapacity) return false;
  copyWideText(walk.path, pathCapacity, root);
  walk.rootLength = rootLength;
  DWORD attributes = GetFileAttributesW(root);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;

  bool going = enterDirectory(walk);
  while (going && walk.depth >= 0) {
    Level& level = walk.levels[walk.depth];
    bool more = level.entryPending || FindNextFileW(level.search, &walk.found);
    level.entryPending = false;
    if (!more) {
      FindClose(level.search);
      --walk.depth;
      walk.path[level.pathLength] = 0;
      going = visitor.directoryDone(walk.path, context);
      continue;
    }
    if (isDotOrDotDot(walk.found.cFileName) || !isDirectoryToEnter(walk.found)) continue;
    if (!enterName(walk, level.pathLength, walk.found.cFileName)) continue;
    going = enterDirectory(walk);
  }
  // A stopped walk closes the searches it leaves.
  for (; walk.depth >= 0; --walk.depth) FindClose(walk.levels[walk.depth].search);
  return going;
}

namespace {

bool deleteEntry(const wchar_t* path, size_t, uint64_t, unsigned long attributes, void* context) {
  if (*static_cast<volatile long*>(context) != 0) return false;
  // API oddity: DeleteFileW refuses a read-only file, and RemoveDirectoryW is what takes a directory
  // link away (without touching what it points to).
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    RemoveDirectoryW(path);
  } else {
    DeleteFileW(path);
  }
  return true;
}

bool deleteDirectory(const wchar_t* path, void* context) {
  if (*static_cast<volatile long*>(context) != 0) return false;
  // A read-only directory is refused too; clearing the attribute first would cost every directory a call.
  if (!RemoveDirectoryW(path)) {
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(path);
  }
  return true;
}

}  // namespace

bool deleteDirectoryTree(const wchar_t* root, volatile long* stop) {
  volatile long never = 0;
  static const TreeVisitor deleting = {deleteEntry, deleteDirectory};
  // Failures to delete are not looked at one by one: whether root is gone afterwards says it all.
  walkTree(root, deleting, const_cast<long*>(stop != nullptr ? stop : &never));
  return GetFileAttributesW(root) == INVALID_FILE_ATTRIBUTES;
}
