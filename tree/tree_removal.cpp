#include "tree/tree_removal.h"

#include <wchar.h>
#include <windows.h>

#include "base/wide_text.h"
#include "tree/long_path.h"

namespace {

// The longest path the file functions take, in the extended-length form, with its terminator.
constexpr size_t walkPathCapacity = 32768;
// Each level adds at least two units ("\x"), so no tree within that length is deeper.
constexpr int walkDepthCapacity = walkPathCapacity / 2;

// The walk's state, large enough to live outside any thread's stack. The main thread, the console
// control thread and the session-end window thread may all be removing the tree; they take turns
// under walkLock, which guards everything below it.
SRWLOCK walkLock = SRWLOCK_INIT;
wchar_t walkPath[walkPathCapacity];          // the entry in hand: the root, a backslash, names
HANDLE openSearches[walkDepthCapacity];      // the listing of each directory from the root down
WIN32_FIND_DATAW found;                      // the entry a listing gave last

bool isDotOrDotDot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Appends a backslash and name to walkPath; false (walkPath unchanged) when that would not fit. A path
// the system cannot take names nothing it can remove.
bool enterName(const wchar_t* name) {
  if (wcslen(walkPath) + 1 + wcslen(name) + 1 > walkPathCapacity) return false;
  appendWideUnit(walkPath, walkPathCapacity, L'\\');
  appendWideText(walkPath, walkPathCapacity, name);
  return true;
}

void leaveName() {
  *wcsrchr(walkPath, L'\\') = 0;
}

// Starts listing the directory walkPath names into openSearches[depth] and found.
bool beginListing(int depth) {
  if (!enterName(L"*")) return false;
  // Basic information and large fetches: the short names are never needed, and fewer trips to the
  // file system make a large directory cheaper to list.
  openSearches[depth] =
      FindFirstFileExW(walkPath, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  leaveName();
  return openSearches[depth] != INVALID_HANDLE_VALUE;
}

// API oddity: DeleteFileW and RemoveDirectoryW refuse an entry with the read-only attribute. Its
// attributes are cleared only after a refusal, and never on a link: SetFileAttributesW follows a link
// and would change its target.
bool removeDirectoryEntry(bool isDirectory) {
  BOOL removed = isDirectory ? RemoveDirectoryW(walkPath) : DeleteFileW(walkPath);
  if (removed) return true;
  DWORD attributes = GetFileAttributesW(walkPath);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
  if (!SetFileAttributesW(walkPath, FILE_ATTRIBUTE_NORMAL)) return false;
  return isDirectory ? RemoveDirectoryW(walkPath) : DeleteFileW(walkPath);
}

// A junction or symbolic link: RemoveDirectoryW (a directory link) or DeleteFileW (a file link)
// removes the link and leaves its target alone.
//
// Wine oddity: a Unix symbolic link to a directory shows as a directory reparse point with tag 0, a
// tag that Windows never gives; every Win32 way of removing it removes its target instead when that
// is empty, and refuses otherwise. Such an entry is left alone.
bool removeLink(DWORD attributes, DWORD reparseTag) {
  if (reparseTag == 0) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(walkPath) != 0 : DeleteFileW(walkPath) != 0;
}

}  // namespace

bool removeTreeByWalk(const wchar_t* root) {
  AcquireSRWLockExclusive(&walkLock);
  toExtendedLengthPath(root, walkPath, walkPathCapacity);
  bool linkLeft = false;

  // Depth first without recursion: a tree may be thousands of levels deep, and the console control
  // thread's stack is not ours to size. Each directory's listing stays open while its subdirectories
  // are removed; the system lets entries go while a listing of their directory is open.
  int depth = 0;
  bool entryInHand = beginListing(0);
  if (!entryInHand) {
    // Not a directory that can be listed (gone, a file, refused): nothing to walk.
    ReleaseSRWLockExclusive(&walkLock);
    return true;
  }
  for (;;) {
    if (!entryInHand && !FindNextFileW(openSearches[depth], &found)) {
      // This directory is listed to its end: whatever could go has gone.
      FindClose(openSearches[depth]);
      removeDirectoryEntry(true);
      if (depth == 0) break;
      leaveName();
      --depth;
      continue;
    }
    entryInHand = false;
    if (isDotOrDotDot(found.cFileName) || !enterName(found.cFileName)) continue;
    DWORD attributes = found.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // dwReserved0 holds the reparse tag when the entry is a reparse point.
      if (!removeLink(attributes, found.dwReserved0)) linkLeft = true;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      removeDirectoryEntry(false);
    } else if (depth + 1 < walkDepthCapacity && beginListing(depth + 1)) {
      ++depth;
      entryInHand = true;  // the new listing's first entry
      continue;
    } else {
      removeDirectoryEntry(true);  // cannot be listed: it goes only if it is empty
    }
    leaveName();
  }
  ReleaseSRWLockExclusive(&walkLock);
  return !linkLeft;
}
